// The ICE request endpoint: where a client asks for the call servers its
// media layer may use (STUN and TURN URLs with TURN credentials). The
// messaging service names it in its login answer (--ice-url); it lives in
// zalvio-storage because that program already speaks HTTPS with the
// service's certificate and checks the service's tokens.
//
//   POST ICE_PATH, URL-encoded form: uid=UID&key=TOKEN
//     200 {"lifetimeDuration":L,"iceServers":[
//            {"urls":["stun:H:3478"]},
//            {"urls":["turn:H:3478?transport=udp","turn:H:3478?transport=tcp",
//                     "turns:H:5349?transport=tcp"],
//             "username":"EXPIRY:UID","credential":"BASE64"}]}
//     401 without a key, 403 for a bad key or one of another user,
//     400 for a malformed form, 503 while failures are still owed
//     (--ice-fail N: the first N requests fail, to test a client's recovery).
//
// H is the endpoint's own listening host: the stand-in runs no TURN server,
// the entries only have to be well formed and on loopback. The TURN user
// name carries its expiry and the user; the credential is the HMAC-SHA1 of
// the user name under a secret drawn once per run (the usual scheme for
// time-limited TURN credentials), so it changes when the endpoint restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#define ICE_PATH "/ice"

enum : uint32_t {
  ICE_LIFETIME_S = 86400,
  ICE_STUN_PORT = 3478,
  ICE_TURNS_PORT = 5349,
};

struct IceReply {
  int status = 200;
  const char *reason = "OK";
  std::string body;
};

// The answer to one request with the form fields `form`. `token_uid` is the
// uid the registry gives the form's key (0: not a valid token); `host` the
// servers' host as it goes into a URL; `now` seconds since the epoch.
IceReply ice_reply(const std::map<std::string, std::string> &form, uint32_t token_uid,
                   const std::string &host, uint32_t now);

// The TURN credential for `username` under this run's secret.
std::string ice_credential(const std::string &username);
