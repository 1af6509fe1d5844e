// The ICE request endpoint's answers. See ice.h.
#include "service/storage/ice.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace {

// The HMAC key is 32 random bytes.
const size_t kSecretLen = 32;

// Drawn on first use, once per run (thread-safe static initialisation).
const std::string &run_secret() {
  // The process aborts rather than hand out credentials under an unset key. Every thread sees the
  // same secret until the process exits.
  static const std::string secret = [] {
    unsigned char b[kSecretLen];
    if (RAND_bytes(b, sizeof b) != 1) abort();  // no credential without a secret
    return std::string(reinterpret_cast<char *>(b), sizeof b);
  }();
  return secret;
}

IceReply refuse(int status, const char *reason, const char *error) {
  IceReply r;
  r.status = status;
  r.reason = reason;
  // The error text goes into the JSON unescaped, so callers pass fixed literals.
  r.body = std::string("{\"result\":0,\"error\":\"") + error + "\"}";
  return r;
}

// A missing field reads as empty, which ice_reply treats as an absent key or uid.
std::string field(const std::map<std::string, std::string> &form, const char *name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

}  // namespace

std::string ice_credential(const std::string &username) {
  const std::string &key = run_secret();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // SHA-1 yields 20 bytes, so the credential is 28 base64 characters ending in one '='.
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(username.data()),
       username.size(), mac, &mac_len);
  // Sized for the largest digest in base64 plus the NUL that EVP_EncodeBlock appends. n does not
  // count that NUL.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, mac, int(mac_len));
  return std::string(reinterpret_cast<char *>(b64), size_t(n));
}

IceReply ice_reply(const std::map<std::string, std::string> &form, uint32_t token_uid,
                   const std::string &host, uint32_t now) {
  // The checks run in order: no key gives 401, an unknown or revoked key (uid 0) gives 403, then a
  // uid field naming another user gives 403. A request with no uid field is accepted.
  if (field(form, "key").empty()) return refuse(401, "Unauthorized", "no key");
  if (!token_uid) return refuse(403, "Forbidden", "bad key");
  std::string uid = field(form, "uid");
  if (!uid.empty() && uid != std::to_string(token_uid)) return refuse(403, "Forbidden", "not your key");

  // The expiry comes first: with now = 1000 and uid 7 the user name is "87400:7".
  std::string username = std::to_string(uint64_t(now) + ICE_LIFETIME_S) + ":" + std::to_string(token_uid);
  // STUN and plain TURN share one port, and TURN over TLS uses the other.
  std::string turn = host + ":" + std::to_string(ICE_STUN_PORT);
  std::string turns = host + ":" + std::to_string(ICE_TURNS_PORT);
  IceReply r;
  r.body = "{\"lifetimeDuration\":" + std::to_string(ICE_LIFETIME_S) +
           ",\"iceServers\":[{\"urls\":[\"stun:" + turn + "\"]},{\"urls\":[\"turn:" + turn +
           "?transport=udp\",\"turn:" + turn + "?transport=tcp\",\"turns:" + turns +
           "?transport=tcp\"],\"username\":\"" + username + "\",\"credential\":\"" +
           ice_credential(username) + "\"}]}";
  return r;
}
