// Login rounds and the logged-in session: see session.h.
#include "service/session.h"

#include <cstring>

#include "codec/tlv.h"
#include "service/login.h"
#include "service/records.h"
#include "service/server.h"
#include "util/logs.h"
#include "util/time.h"

enum : uint32_t {
  SESSION_PING_MAX_BODY = 1024,  // pings are empty; a little slack is harmless
};

// Returns the largest body a frame with this code may carry in the connection's current state, or
// -1 when the code is not accepted there at all. Before login only login frames pass. Once online,
// bundles, pings and debug reports pass. For example, a ping that arrives in CONN_LOGIN gets -1,
// and so does any frame in a state not listed.
int32_t session_frame_limit(const Conn *c, uint8_t code) {
  switch (c->state) {
    case CONN_LOGIN:
    case CONN_CHALLENGED:
      return code == FRAME_LOGIN ? (int32_t)LOGIN_MAX_BODY : -1;
    case CONN_ONLINE:
      if (code == FRAME_BUNDLE) return FRAME_CLIENT_MAX;
      if (code == FRAME_PING) return SESSION_PING_MAX_BODY;
      if (code == FRAME_DEBUG) return DEBUG_MAX_TEXT;
      return -1;
    default:
      return -1;
  }
}

// ---- login ----------------------------------------------------------------

// Answers a login with a refusal or a control frame and ends the connection.
static int answer_and_close(Server *s, Conn *c, uint8_t op, uint32_t param,
                            const std::string &body) {
  // The attempt is recorded before sending, so the records show the answer op even if the send
  // fails and closes the connection. The -1 result tells the caller that the connection is ending.
  s->record_login(c, op);
  s->send(c, FRAME_LOGIN, op, param, (const uint8_t *)body.data(), (uint32_t)body.size());
  s->close_after_flush(c);
  return -1;
}

static int refuse(Server *s, Conn *c, uint8_t op, const char *why) {
  LOGI("conn %u: login refused (0x%02x): %s, uid %u", c->id, op, why, c->uid);
  return answer_and_close(s, c, op, 0, std::string());
}

// Acts on one operator rule instead of checking any proof; every branch returns -1 because none of
// them leaves the connection online.
static int apply_rule(Server *s, Conn *c, const TokenRecord &t, const LoginRule &rule) {
  switch (rule.kind) {
    case RULE_STALL:
      LOGI("conn %u: login of uid %u left unanswered", c->id, c->uid);
      // No answer op exists for a stalled login, so the record carries 0xFF instead.
      s->record_login(c, 0xFF);
      s->stall(c);
      return -1;
    case RULE_REDIRECT: {
      RedirectOrder r = rule.redirect;
      // A ticket is issued only when a host is named. If randomness or the registry fails, the
      // ticket is cleared and the redirect goes out without one rather than being refused.
      if (rule.redirect_ticket && !r.host.empty()) {
        r.ticket = login_new_secret();
        if (r.ticket.empty() || s->registry().addTicket(t.serial, r.host, r.ticket,
                                                        s->now_ms() / 1000) != 0)
          r.ticket.clear();
      }
      uint8_t body[LOGIN_MAX_BODY];
      int n = login_write_redirect(body, sizeof body, r);
      // A negative length means the encoded redirect did not fit the buffer.
      if (n < 0) return refuse(s, c, LOGIN_TRY_LATER, "redirect does not fit");
      LOGI("conn %u: uid %u redirected to %s", c->id, c->uid, r.host.c_str());
      return answer_and_close(s, c, LOGIN_REDIRECT, r.param, std::string((char *)body, n));
    }
    case RULE_ANSWER:
      LOGI("conn %u: login of uid %u answered with 0x%02x", c->id, c->uid, rule.op);
      return answer_and_close(s, c, rule.op, rule.param, rule.body);
  }
  return -1;
}

// Builds the grant from the options and the token, writes it, and only then marks the connection
// online. It sends LOGIN_OK and lets the relay queue stored records behind it. It returns 0 only
// if the connection is still online afterwards, since sending or the relay may close it.
static int grant(Server *s, Conn *c, const TokenRecord &t, LoginVia via, uint32_t ack_owed) {
  const ServiceOptions &o = s->options();
  LoginGrant g{};
  // A challenge login gets a ticket for the host the client asked for, so
  // its next login takes one round; a ticket login keeps the one it has.
  if (via == VIA_CHALLENGE) {
    g.ticket = login_new_secret();
    if (g.ticket.empty() ||
        s->registry().addTicket(t.serial, c->host, g.ticket, s->now_ms() / 1000) != 0)
      g.ticket.clear();
  }
  g.ping_s = o.ping_s;
  g.batch_units = o.batch_units;
  g.records_per_bundle = o.records_per_bundle;
  // The wall clock in ms times 1000, so the microsecond value has millisecond precision.
  g.server_time_us = wall_ms() * 1000;
  g.detail = c->id;
  g.expiry_s = o.expiry_s;
  g.has_last_seq = s->last_sequence(c->uid, c->installation, &g.last_seq);
  g.address = t.address;
  g.uid = t.uid;
  g.ka_idle = o.ka_idle;
  g.ka_interval = o.ka_interval;
  g.ka_count = o.ka_count;
  g.app_name = t.app_name;
  g.ice_url = o.ice_url;
  g.turn_options = o.turn_options;
  if (s->relay().keeps_history()) g.login_flags |= LOGIN_FLAG_HISTORY;
  g.login_flags |= LOGIN_FLAG_LINKED_DELETES;

  uint8_t body[LOGIN_MAX_BODY];
  int n = login_write_response(body, sizeof body, g);
  // This check comes before any state changes, so a response that is too large leaves the
  // connection not online.
  if (n < 0) return refuse(s, c, LOGIN_TRY_LATER, "response does not fit");
  // These fields are set before set_online, so the user map and the relay see the final address
  // and route.
  c->via = via;
  c->address = t.address;
  c->ack_owed = ack_owed;
  s->set_online(c);
  s->record_login(c, LOGIN_OK);
  LOGM(LOG_NET, "conn %u: uid %u online (%s, %u frames%s)", c->id, c->uid,
       via == VIA_TICKET ? "ticket" : "challenge", c->login_frames,
       c->resumed ? ", resumed" : "");
  // If the send fails, the function returns before on_login, so no stored records are queued on a
  // closed connection.
  if (s->send(c, FRAME_LOGIN, LOGIN_OK, 0, body, (uint32_t)n) != 0) return -1;
  // Stored records follow the login answer, before anything live.
  s->relay().on_login(c, ack_owed);
  return c->state == CONN_ONLINE ? 0 : -1;
}

static int send_challenge(Server *s, Conn *c) {
  // Each challenge gets a fresh secret; an empty one means randomness failed.
  c->challenge = login_new_secret();
  if (c->challenge.empty()) return refuse(s, c, LOGIN_TRY_LATER, "no randomness");
  // The param is the time value the client must prove with; never 0, which
  // the client would take for "no param".
  c->challenge_time = (uint32_t)(wall_ms() / 1000);
  // For example, 0 only comes up when the wall clock reads less than one second.
  if (c->challenge_time == 0) c->challenge_time = 1;
  uint8_t body[128];
  int n = login_write_challenge(body, sizeof body, c->challenge);
  if (n < 0) return refuse(s, c, LOGIN_TRY_LATER, "challenge does not fit");
  // The state changes before the send, so the client's next login frame is routed to
  // on_challenge_answer.
  c->state = CONN_CHALLENGED;
  return s->send(c, FRAME_LOGIN, LOGIN_CHALLENGE, c->challenge_time, body, (uint32_t)n);
}

static bool ticket_matches(Server *s, const Conn *c, const LoginRequest &r,
                           const TokenRecord &t) {
  // A ticket proof needs a time item and a proof of exactly LOGIN_PROOF_SIZE bytes; anything else
  // falls through to a challenge.
  if (!r.has_time || r.proof_len != LOGIN_PROOF_SIZE) return false;
  int64_t skew = (int64_t)r.time - (int64_t)(wall_ms() / 1000);
  // The client time must lie within LOGIN_TICKET_WINDOW seconds of the wall clock, on either side,
  // inclusive.
  if (skew > LOGIN_TICKET_WINDOW || skew < -(int64_t)LOGIN_TICKET_WINDOW) return false;
  std::vector<std::string> tickets;
  // A registry error counts as no match, so the client is challenged instead.
  if (s->registry().findTickets(t.serial, c->host, s->now_ms() / 1000, &tickets) != 0)
    return false;
  // Any ticket stored for this token and host that is still valid at now_ms() may prove the login.
  for (const std::string &ticket : tickets)
    if (login_proof_matches(r, t, r.time, ticket)) return true;
  return false;
}

static int on_first_login(Server *s, Conn *c) {
  c->login_frames++;
  if ((c->frame.param & LOGIN_MAGIC_MASK) != LOGIN_MAGIC) {
    LOGI("conn %u: not a login (param 0x%08x)", c->id, c->frame.param);
    // A frame without the login magic is dropped unanswered instead of refused.
    s->drop(c);
    return -1;
  }
  LoginRequest r;
  if (login_read_request(c->body.data(), c->frame.length, &r) != 0 || !r.has_serial) {
    LOGI("conn %u: malformed login request", c->id);
    s->drop(c);
    return -1;
  }
  // The item count and installation are kept before any refusal, so the login record and a later
  // grant can use them.
  c->last_identity_items = (uint16_t)r.identity_items;
  c->installation = r.installation;
  // A mismatched check value is only logged; the login goes on.
  if (!login_check_value_ok(r))
    LOGI("conn %u: login check value %llu does not match its items", c->id,
         (unsigned long long)r.check);

  TokenRecord t;
  int found = s->registry().findToken(r.serial, &t);
  if (found < 0) {
    s->drop(c);  // the registry failed: the client retries later
    return -1;
  }
  if (found == 0 || t.revoked) return refuse(s, c, LOGIN_AUTHFAIL_TOKEN, "unknown token");
  // uid and serial are set before the application check, so the refusal log shows the uid;
  // on_challenge_answer looks the token up again by this serial.
  c->uid = t.uid;
  c->serial = t.serial;
  if (r.app_id != t.app_id) return refuse(s, c, LOGIN_AUTHFAIL_TOKEN, "application id");

  // Operator rules answer before any proof is looked at, as a front server
  // that sends clients elsewhere would.
  LoginRule rule;
  // Rules are taken before the ticket check, so a matching rule answers even a client with a valid
  // ticket.
  if (s->take_rule(c->uid, &rule)) return apply_rule(s, c, t, rule);

  // A valid ticket grants in one round; everything else, including a login with no proof, gets a
  // challenge.
  if (ticket_matches(s, c, r, t)) return grant(s, c, t, VIA_TICKET, r.ack_owed);
  return send_challenge(s, c);
}

static int on_challenge_answer(Server *s, Conn *c) {
  c->login_frames++;
  LoginRequest r;
  // Unlike the first frame, this one is not checked for the magic or a serial; the serial kept
  // from the first frame is used.
  if (login_read_request(c->body.data(), c->frame.length, &r) != 0) {
    LOGI("conn %u: malformed challenge answer", c->id);
    s->drop(c);
    return -1;
  }
  c->last_identity_items = (uint16_t)r.identity_items;
  // The installation from the first frame stays unless this frame names a non-zero one.
  if (r.installation) c->installation = r.installation;
  // The frame param must echo the challenge time, and a time item, if present, must match it too.
  if (c->frame.param != c->challenge_time || (r.has_time && r.time != c->challenge_time))
    return refuse(s, c, LOGIN_AUTHFAIL_PROOF, "challenge time differs");
  TokenRecord t;
  // The token is looked up again because it may have been revoked between the two frames. A
  // registry error (result not 1) is refused here, not dropped.
  if (s->registry().findToken(c->serial, &t) != 1 || t.revoked)
    return refuse(s, c, LOGIN_AUTHFAIL_TOKEN, "token gone");
  if (!login_proof_matches(r, t, c->challenge_time, c->challenge))
    return refuse(s, c, LOGIN_AUTHFAIL_PROOF, "wrong proof");
  // The secret is cleared once proven, so a second answer cannot reuse it.
  c->challenge.clear();
  return grant(s, c, t, VIA_CHALLENGE, r.ack_owed);
}

// ---- logged in ------------------------------------------------------------

// The param of a client bundle or ping echoes the last "A" frame it took.
static int take_echo(Server *s, Conn *c) {
  // A param of 0 means the client echoes nothing.
  if (c->frame.param != 0) {
    c->acked = c->frame.param;
    s->relay().on_echo(c, c->frame.param);
  }
  // The relay may close the connection while handling the echo, hence the state check.
  return c->state == CONN_ONLINE ? 0 : -1;
}

// Relays what the bundle carries. A bundle that cannot be read (wholly or
// in part) is acknowledged all the same: refusing it would make the client
// send the same bytes forever. Only a store failure goes unanswered, so
// that the client sends the bundle again later.
static int on_bundle(Server *s, Conn *c, DropPoint drop) {
  ClientBundle b;
  // Records read before a fault are kept in b and relayed even when the bundle is malformed.
  bundle_read(c->body.data(), c->frame.length, &b);
  if (b.malformed)
    LOGI("conn %u: malformed bundle from uid %u (%u bytes, %zu records read)", c->id, c->uid,
         c->frame.length, b.records.size());
  if (s->relay().on_bundle(c, b) != 0) {
    LOGE("conn %u: bundle of uid %u not kept; left unacknowledged", c->id, c->uid);
    s->drop(c);
    return -1;
  }
  // The relay may have closed the connection while storing.
  if (c->state != CONN_ONLINE) return -1;
  // Dropping here keeps the stored bundle but leaves it unacknowledged.
  if (drop == DROP_UNANSWERED) {
    s->drop(c);
    return -1;
  }
  // The acknowledgement has no body; its param carries the connection's pacing in ms.
  return s->send(c, FRAME_BUNDLE, 0, c->pacing_ms, nullptr, 0);
}

static int on_session_frame(Server *s, Conn *c) {
  uint8_t code = c->frame.code;
  // Drop rules apply only to bundles and pings; debug reports never get a drop point.
  DropPoint drop =
      code == FRAME_BUNDLE || code == FRAME_PING ? s->drop_point(c) : DROP_NONE;
  if (drop == DROP_BEFORE) {
    s->drop(c);
    return -1;
  }
  // The echo is taken before the code is checked, so even an unexpected frame's param is applied
  // before the drop.
  if (take_echo(s, c) != 0) return -1;
  int rc;
  switch (code) {
    case FRAME_PING:
      if (drop == DROP_UNANSWERED) {
        s->drop(c);
        return -1;
      }
      rc = s->send(c, FRAME_PING, 0, 0, nullptr, 0);
      break;
    case FRAME_BUNDLE:
      rc = on_bundle(s, c, drop);
      break;
    case FRAME_DEBUG:
      LOGI("conn %u: debug report from uid %u: %.*s", c->id, c->uid, (int)c->frame.length,
           (const char *)c->body.data());
      // Debug reports return here, outside the DROP_ANSWERED check below.
      return s->send(c, FRAME_DEBUG, 0, 0, nullptr, 0);
    default:
      s->drop(c);
      return -1;
  }
  // The drop happens only after the answer was queued without error.
  if (rc == 0 && drop == DROP_ANSWERED) {
    s->drop(c);
    return -1;
  }
  return rc;
}

// Routes each frame by connection state; any other state returns -1.
int session_on_frame(Server *s, Conn *c) {
  switch (c->state) {
    case CONN_LOGIN:
      return on_first_login(s, c);
    case CONN_CHALLENGED:
      return on_challenge_answer(s, c);
    case CONN_ONLINE:
      return on_session_frame(s, c);
    default:
      return -1;
  }
}

int session_send_data(Server *s, Conn *c, const uint8_t *body, uint32_t len) {
  // Each data frame's param comes from the relay's next_param; the client later echoes it in its
  // bundles and pings (see take_echo).
  return s->send(c, FRAME_BUNDLE, OP_DATA, s->relay().next_param(), body, len);
}
