// DBApp: the TURN list handed to the media layer when a call is prepared,
// from the TURN host of the login response or through the ICE provider.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "core/hosts.h"
#include "util/mutex.h"

enum : uint32_t {
  TURN_OPTION_UDP = 0x1,
  TURN_OPTION_TCP = 0x2,
  TURN_OPTION_TLS = 0x4,
  TURN_OPTION_UID_NAME = 0x8,  // the user name is the uid, else the login's session
};

void DBApp::provide_turn_list(int value) {
  INotify *l = app_listener;
  uint32_t options;
  std::string host, ice;
  uint64_t session;
  {
    // The settings are copied under settings_lock, so the rest runs without holding it.
    MutexGuard guard(&settings_lock);
    options = settings.turn_options;
    host.assign((const char *)settings.turn_host.data, settings.turn_host.len);
    ice.assign((const char *)settings.ice_url.data, settings.ice_url.len);
    session = settings.login_serial;
  }
  // Reports the end of the list: a call with no URL, name or credential.
  auto end = [l] {
    if (l) l->on_call_server(1, nullptr, nullptr, nullptr);
  };
  // A nonzero `value`, no transport options, or neither a host nor an ICE URL: only the end is
  // reported.
  if (value || !options || (host.empty() && ice.empty())) return end();
  // The TURN user name is the uid when TURN_OPTION_UID_NAME is set, otherwise the login serial.
  uint64_t user = (options & TURN_OPTION_UID_NAME) ? uid.load() : session;
  std::string name = std::to_string(user);
  // The credential is the token, cut to at most TURN_CREDENTIAL_MAX bytes, or empty when there is
  // no token.
  std::string credential(token ? token : "", token ? strnlen(token, TURN_CREDENTIAL_MAX) : 0);

  // A host containing a dot gets one URL for each enabled transport, and then the end. Example:
  // options 0x5 give a udp URL and a turns URL.
  if (host.find('.') != std::string::npos) {
    static const struct {
      uint32_t option;
      const char *form;
    } forms[] = {{TURN_OPTION_UDP, "turn:%s?transport=udp"},
                 {TURN_OPTION_TCP, "turn:%s?transport=tcp"},
                 {TURN_OPTION_TLS, "turns:%s?transport=tcp"}};
    for (const auto &f : forms) {
      if (!(options & f.option)) continue;
      char url[TURN_URL_MAX + 32];
      snprintf(url, sizeof url, f.form, host.c_str());
      if (l) l->on_call_server(1, url, name.c_str(), credential.c_str());
    }
    return end();
  }
  {
    MutexGuard guard(&turn_lock_);
    // The cached list is dropped when the login brought a different ICE URL.
    if (turn_url_ != ice) {  // a new ICE request URL came with the login
      turn.turn_clear();
      turn_url_ = ice;
    }
    // The list is fetched only when it is empty. An ICE URL without a dot ends the list at once.
    if (turn.turn_count() == 0) {
      if (ice.find('.') == std::string::npos) return end();
      std::string query = "uid=" + std::to_string(uid) + "&key=" + (token ? token : "");
      if (turn.turn_add(ice.c_str(), query.c_str(), host_get(HOST_WEB), user, credential.c_str(),
                        (int)credential.size()) != 0)
        return end();
    }
  }
  // If the refresh fails, the end is reported now.
  if (turn.turn_refresh() != 0) end();
}

int DBApp::on_ice_server(int kind, const char *url, const char *username, const char *credential) {
  uint32_t options;
  {
    MutexGuard guard(&settings_lock);
    options = settings.turn_options;
  }
  // The current transport options are passed along with each server.
  return calls.on_ice_server(kind, url, username, credential, options);
}
