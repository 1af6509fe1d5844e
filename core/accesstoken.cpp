// Reading the access token: its hex fields and what they hold.
#include "core/api.h"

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
#include "util/random.h"
#include "util/string.h"
#include "util/threads.h"
#include "util/time.h"

// ---- access token -------------------------------------------------------

static int hex_value(char c) {
  // Accepts both letter cases. -1 marks any other character, and callers use it as the validity
  // test.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `width` hex digits; -1 on a non-hex character.
static int read_hex(const char *s, int width, uint64_t *out) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) {
    int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v << 4 | (uint64_t)d;
  }
  *out = v;
  return 0;
}

enum NumericField { FIELD_OK = 0, FIELD_SHORT = 1, FIELD_BAD = -1 };

// A numeric field: digit k, then X and Y of w = 15 - k hex digits each; the
// value is X ^ Y and must fit 32 bits. *used gets the field's length.
static NumericField read_numeric_field(const char *s, int remaining, uint32_t *value, int *used) {
  // The first digit k sets the width w = 15 - k, so the field spans 1 + 2w characters. Example: k
  // = 7 gives w = 8 and a 17-character field; with 16 or fewer characters left the field is short.
  int k = hex_value(s[0]);
  if (k < 0) return FIELD_BAD;
  int w = 15 - k;
  if (remaining <= 30 - 2 * k) return FIELD_SHORT;
  uint64_t x, y;
  if (read_hex(s + 1, w, &x) != 0 || read_hex(s + 1 + w, w, &y) != 0) return FIELD_BAD;
  // The value is the XOR of the two halves, and a result above 32 bits rejects the field.
  uint64_t v = x ^ y;
  if (v > UINT32_MAX) return FIELD_BAD;
  *value = (uint32_t)v;
  *used = 2 * w + 1;
  return FIELD_OK;
}

// The token is read as 32 hex digits of key, then numeric fields starting 32 to 39 characters in,
// at an offset taken from character 11. Uid and options come first, then 1 to 16 hex digits of
// serial, then the optional app id and identity fields. An optional field with too little room
// left is accepted.
int token_decode(const char *token, AccessToken *out) {
  int n = token ? (int)strlen(token) : 0;
  if (n < (int)TOKEN_MIN_LENGTH) {
    LOGE("Bad access token: %d", n);
    return -1;
  }
  memset(out, 0, sizeof *out);
  int d = hex_value(token[11]);
  if (d < 0) return -1;
  int p = d / 2 + 32;
  if (p >= n) return -1;

  int used = 0;
  if (read_numeric_field(token + p, n - p, &out->uid, &used) != FIELD_OK) return -1;
  p += used;
  if (p >= n || read_numeric_field(token + p, n - p, &out->options, &used) != FIELD_OK) return -1;
  p += used;

  int digits = 0;
  while (p + digits < n && hex_value(token[p + digits]) >= 0) digits++;
  if (digits == 0 || digits > 16) return -1;
  uint64_t serial;
  // Its result is not checked: every counted character is hex.
  read_hex(token + p, digits, &serial);
  out->serial = serial;
  // After the serial, any run of the letters g to z is skipped before the optional fields.
  p += digits;
  while (p < n && token[p] >= 'g' && token[p] <= 'z') p++;

  if (p < n) {
    NumericField f = read_numeric_field(token + p, n - p, &out->app_id, &used);
    if (f == FIELD_BAD) return -1;
    if (f == FIELD_OK) {
      p += used;
      if (p < n) {
        f = read_numeric_field(token + p, n - p, &out->identity3, &used);
        if (f == FIELD_BAD) return -1;
      }
    }
  }

  // The key's text form is its first 32 characters. The same characters, decoded two per byte,
  // make the 16-byte key.
  memcpy(out->key_text, token, 32);
  out->key_text[32] = 0;
  for (int i = 0; i < 16; i++) {
    int hi = hex_value(token[2 * i]), lo = hex_value(token[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out->key[i] = (uint8_t)(hi << 4 | lo);
  }
  return 0;
}
