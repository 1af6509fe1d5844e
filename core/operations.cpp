// The engine's small operations: debug report, getters and setters,
// paths and file helpers offered to the layers above.
#include "core/api.h"
#include "core/engine_shared.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <new>
#include <string>
#include <strings.h>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hosts.h"
#include "core/loginapi.h"
#include "codec/tlv.h"
#include "util/paths.h"
#include "util/allocpool.h"
#include "util/crc.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/mcc.h"
#include "util/name.h"
#include "util/phoneutils.h"
#include "util/random.h"
#include "util/string.h"
#include "util/threads.h"
#include "util/time.h"

// ---- debug report ---------------------------------------------------------------

void CAPI::debug_global(const char *format, ...) {
  // The buffer holds DEBUG_MAX_TEXT characters plus the terminator, so vsnprintf always leaves a
  // terminated string even when the message is cut short.
  char text[DEBUG_MAX_TEXT + 1];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, so n is clamped to what the buffer
  // really holds before it sizes the frame and the copy.
  if (n > (int)DEBUG_MAX_TEXT) n = DEBUG_MAX_TEXT;
  // The report buffer is allocated on first use and reused by every later report. If the
  // allocation fails, the report is dropped without a word.
  if (!debug_report) debug_report = (uint8_t *)calloc(1, 256);
  if (!debug_report) return;
  // The frame carries the text without its terminator, and n is its length in the header.
  FrameHeader h = {FRAME_DEBUG, 0, (uint32_t)n, 0};
  frame_encode(debug_report, h);
  memcpy(debug_report + FRAME_HEADER_SIZE, text, (size_t)n);
  LOGE("*** BUG *** debug_global: %s", text);
  // While a debug report still waits for acknowledgement, the loop is not woken again.
  if (!(pending_acks & PENDING_DEBUG)) wake_if_running();
}

// ---- engine operations of the core -------------------------------------------------

int CAPI::login_flag_query() { return (int)(login_flags() & LOGIN_FLAG_QUERY); }
uint32_t CAPI::get_app_value() { return app_value; }
int CAPI::set_foreground_state(int on) { return set_foreground(on); }

int CAPI::set_port_setting(int setting) {
  // Changing the setting empties the port list and forgets the previous host, so the next connect
  // starts over from the new setting.
  net.port_setting = setting;
  port_count = 0;  // rebuilt at the next connect
  net.previous_host[0] = 0;
  return 0;
}

int CAPI::set_app_value(uint32_t value) {
  app_value = value;
  return 0;
}

int CAPI::set_engine_flags(uint32_t flags) {
  engine_flags = flags;
  return 0;
}

int CAPI::set_client_kind(uint32_t kind, const char *text) {
  if (text && strlen(text) > LOGIN_CLIENT_TEXT_MAX) return -1;  // it must leave room in the login request
  client_kind = kind;
  // A null text clears the stored text. A non-null one is duplicated into the pool, so the
  // caller's string need not outlive the call.
  client_text = text ? allocpool_strdup(pool, text) : nullptr;
  return 0;
}

int CAPI::set_paths(const char *root, const char *temp) { return paths_set(&paths, root, temp); }

int CAPI::set_upload_url(const char *url, const char *auth) {
  if (!url || (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0)) return -1;
  upload_url = allocpool_strdup(pool, url);
  upload_auth = auth ? allocpool_strdup(pool, auth) : nullptr;
  return 0;
}

int CAPI::set_presence_mode(int mode) {
  presence_mode = (uint32_t)mode;
  return 0;
}

int CAPI::set_device_type(int type) {
  device_type = (uint32_t)type;
  // Types 3, 5, 7 and 8 give class 1, any type from 33 up gives class 2, and every other type
  // gives class 0; for example, type 40 sets class 2. A later set_device_class call overrides the
  // derived value.
  if (type == 3 || type == 5 || type == 7 || type == 8)
    device_class = 1;
  else
    device_class = type >= 33 ? 2 : 0;
  return 0;
}

int CAPI::set_device_class(int value) {
  device_class = (uint32_t)value;
  return 0;
}

int CAPI::temp_file_name(const char *prefix, const char *ext, char *out, int cap) {
  if (!out || cap <= 0) return -1;
  return paths_temp_file(&paths, nullptr, prefix, ext, out, (size_t)cap);
}

const char *CAPI::get_base_path() { return paths_root(&paths); }
const char *CAPI::get_database_path() { return paths_databases(&paths); }
const char *CAPI::get_tn_path() { return paths_tn(&paths); }
const char *CAPI::get_profiles_path() { return paths_profiles(&paths); }

const char *CAPI::get_media_folder(int type, int dated, int sent) {
  return paths_media_folder(&paths, type, dated != 0, sent != 0);
}

// Each of these four getters asks for the dated folder of its media type; sent picks the sent side
// or the received side.
const char *CAPI::get_image_path(int sent) { return get_media_folder(MEDIA_IMAGE, 1, sent); }
const char *CAPI::get_video_path(int sent) { return get_media_folder(MEDIA_VIDEO, 1, sent); }
const char *CAPI::get_audio_path(int sent) { return get_media_folder(MEDIA_AUDIO, 1, sent); }
const char *CAPI::get_file_path(int sent) { return get_media_folder(MEDIA_FILE, 1, sent); }

int CAPI::set_profile_check(uint32_t mask) {
  profile_check = mask;
  return 0;
}

uint32_t CAPI::get_profile_check() { return profile_check; }
uint32_t CAPI::get_tuning_value() { return tuning_value; }
uint32_t CAPI::random_id() { return random_next(); }
uint64_t CAPI::now_ms() { return wall_ms(); }

int CAPI::profile_picture_path(const char *address, uint32_t gid, int self, char *out, int cap) {
  if (!out || cap <= 0) return -1;
  // The -1 and the two false flags ask for the full-size picture. profile_thumbnail_path below
  // passes true and its large flag instead.
  return paths_profile_picture(&paths, address, -1, gid, self != 0, false, false, out, (size_t)cap);
}

int CAPI::profile_thumbnail_path(const char *address, uint32_t gid, int self, int large, char *out,
                                 int cap) {
  if (!out || cap <= 0) return -1;
  return paths_profile_picture(&paths, address, -1, gid, self != 0, true, large != 0, out,
                               (size_t)cap);
}

int CAPI::delete_profile_pictures(const char *address, uint32_t gid, int self) {
  return paths_delete_profile_pictures(&paths, address, gid, self != 0);
}

// The getters below run on any thread: what the engine thread writes at
// login they read under the settings lock.
uint32_t CAPI::last_login_time() {
  MutexGuard guard(&settings_lock);
  return settings.last_login_s;
}

uint32_t CAPI::get_primary_uid() {
  MutexGuard guard(&settings_lock);
  return settings.primary_uid;
}

uint32_t CAPI::get_installation_id() {
  MutexGuard guard(&settings_lock);
  return settings.installation_id;
}

// Falls back to the current uid while identity3 is zero.
uint32_t CAPI::get_identity3() { return identity3 ? identity3 : uid.load(); }
const char *CAPI::get_address() { return login.own_address; }

const char *CAPI::get_app_name() {
  MutexGuard guard(&settings_lock);
  // A stored name of at most one byte counts as unset and yields the built-in name.
  if (settings.app_name_server.len <= 1) return "zalvio";
  // The stored bytes are not terminated, so the precision bound copies exactly len bytes. The
  // returned pointer names a member buffer that the next call rewrites.
  snprintf(server_app_name, sizeof server_app_name, "%.*s", (int)settings.app_name_server.len,
           (const char *)settings.app_name_server.data);
  return server_app_name;
}

uint32_t CAPI::get_server_uid() {
  MutexGuard guard(&settings_lock);
  // A negative stored server uid reads as 0.
  return settings.server_uid < 0 ? 0 : (uint32_t)settings.server_uid;
}

int CAPI::is_own_uid(uint32_t who) {
  MutexGuard guard(&settings_lock);
  return is_own(this, who) ? 1 : 0;
}

uint64_t CAPI::local_id(uint64_t id) {
  // An id that fits in 32 bits is already local. A wider id carries a uid in its high half: when
  // that uid is one of ours, the low half is returned, and otherwise 0. For example,
  // 0x0000000500000009 gives 9 when uid 5 is own.
  if (id <= 0xFFFFFFFFull) return id;
  MutexGuard guard(&settings_lock);
  return is_own(this, (uint32_t)(id >> 32)) ? id & 0xFFFFFFFFull : 0;
}

uint32_t CAPI::get_effective_uid() {
  MutexGuard guard(&settings_lock);
  // A configured primary uid takes precedence over the logged-in uid, and get_effective_address
  // follows the same rule.
  return settings.primary_uid ? settings.primary_uid : uid.load();
}

const char *CAPI::get_effective_address() {
  MutexGuard guard(&settings_lock);
  if (!settings.primary_uid) return login.own_address;
  snprintf(primary_address_text, sizeof primary_address_text, "%.*s",
           (int)settings.primary_address.len, (const char *)settings.primary_address.data);
  return primary_address_text;
}

uint32_t CAPI::login_flags() {
  MutexGuard guard(&settings_lock);
  return settings.login_flags;
}

int CAPI::is_sfu_mode() { return (login_flags() & LOGIN_FLAG_SFU) ? 1 : 0; }

uint32_t CAPI::get_server_value() {
  MutexGuard guard(&settings_lock);
  return login.server_value;
}

// The login answer's items are written under the settings lock.
uint32_t CAPI::call_restrictions() {
  MutexGuard guard(&settings_lock);
  return login.call_restrictions;
}

uint32_t CAPI::max_call_s() {
  MutexGuard guard(&settings_lock);
  return login.max_call_s;
}

int CAPI::set_config(uint32_t code, uint32_t value) {
  // Only the call settings are configured this way; other codes are ignored.
  if (code == 256 || code == 257 || (code >= 272 && code <= 276)) config_values[code & 0x1F] = value;
  return 0;
}

int CAPI::tlv_find_item(const uint8_t *buf, uint32_t len, uint32_t type, const uint8_t **value) {
  return ::tlv_find_item(buf, len, type, value);
}

uint64_t CAPI::server_time_us() {
  // The local clock is read before the lock is taken. It is then shifted by the gap between the
  // stored server time and the local reference taken with it. While either of those is zero, the
  // local time is returned unchanged.
  uint64_t now = wall_ms() * 1000;
  MutexGuard guard(&settings_lock);
  if (!settings.server_time || !login.local_time_ref_us) return now;
  return now + settings.server_time - login.local_time_ref_us;
}

// Truncates the microseconds to whole seconds.
uint32_t CAPI::server_time_s() { return (uint32_t)(server_time_us() / 1000000); }

int CAPI::name_short(const char *name, char *out, int cap) {
  if (!out || cap <= 0) return -1;
  return ::name_short(name, out, (size_t)cap);
}

int CAPI::phone_country_code(const char *number) { return ::phone_country_code(number); }
int CAPI::mcc_to_country_code(uint32_t mcc) { return (int)mcc2countrycode(mcc); }

// `country` is the calling code to put before a national number; without
// one, `mcc` (the network's mobile country code) gives it.
int CAPI::format_phone(const char *number, uint32_t country, uint32_t mcc, char *out, int cap) {
  if (!out || cap <= 0) return -1;
  return phone_normalize(number, (int)country, mcc, out, (size_t)cap);
}

int CAPI::map_image_url(int zoom, const char *key, char *out, int cap, double latitude,
                        double longitude) {
  if (!out || cap <= 0) return -1;
  int n;
  // With a key, the static map service draws a marker at the point. Without one, the tile holding
  // the point is requested from the tile host in its zoom/x/y layout.
  if (key && *key) {
    n = snprintf(out, (size_t)cap,
                 "%s/maps/api/staticmap?zoom=%d&size=800x600&maptype=roadmap&markers=color:red%%7Clabel:C%%7C%f,%f&key=%s",
                 host_get(HOST_STATIC_MAP), zoom, latitude, longitude, key);
  } else {
    // Web Mercator tile math, where scale is 2 to the power zoom. At zoom 1, longitude 0 and
    // latitude 0, x is 2·180/360 = 1 and y is 2·(1 − log(1)/π)/2 = 1, giving tile 1/1/1.
    double scale = ldexp(1.0, zoom);
    double phi = latitude * M_PI / 180.0;
    uint32_t x = (uint32_t)(scale * (longitude + 180.0) / 360.0);
    uint32_t y = (uint32_t)(scale * (1.0 - log(tan(phi) + 1.0 / cos(phi)) / M_PI) / 2.0);
    n = snprintf(out, (size_t)cap, "%s/%d/%u/%u.png", host_get(HOST_MAP_TILES), zoom, x, y);
  }
  // A truncated URL is never returned: out is emptied and the call fails. Otherwise the result is
  // the URL's length.
  if (n < 0 || n >= cap) {
    out[0] = 0;
    return -1;
  }
  return n;
}

int CAPI::extract_digits(const char *text, int strip_prefix, char *out) {
  if (!out) return 0;
  // A null text is treated as empty. out must hold PHONE_DIGITS_MAX digits plus the terminator,
  // and any negative result reads as 0 digits.
  int n = phone_digits(text ? text : "", strip_prefix != 0, out, PHONE_DIGITS_MAX + 1);
  return n < 0 ? 0 : n;
}

int CAPI::make_directories(const char *path, uint32_t mode, int parents_only) {
  return make_dirs(path, (mode_t)mode, parents_only != 0);
}

int CAPI::copy_file(const char *from, const char *to) { return file_copy(from, to); }
int64_t CAPI::file_size(const char *path) { return ::file_size(path); }

int CAPI::write_file(const char *path, const void *data, uint32_t len) {
  return file_write(path, data, len, PATHS_FILE_MODE);
}

int CAPI::read_file(const char *path, uint8_t **data, uint32_t *len) {
  size_t n = 0;
  int r = file_read(path, data, &n);
  // The size comes back as a size_t and is stored as 32 bits only when the caller asked for it.
  if (len) *len = (uint32_t)n;
  return r;
}

int CAPI::remove_file_below(const char *dir, const char *path) { return file_remove_below(dir, path); }
