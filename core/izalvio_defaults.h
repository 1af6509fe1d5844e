// IZalvioDefaults: the answers of an engine that lacks the layer or module
// serving an operation ("not available": -1, 0, null or nothing).
//
// The engine derives from this class and overrides what it serves; the
// application layer overrides the database operations in turn; a module
// added later (calls, end-to-end, presence) overrides its own group. Every
// body is one line and touches no state, so the class holds no fields.
#pragma once

#include <cstdint>

#include "core/izalvio.h"

// Answers every IZalvio operation it overrides with a fixed value, so a derived engine writes only
// the groups it actually serves. Most integer operations return -1; unsigned ids, values, times
// and flag words, and a few state queries, return 0; pointer getters return nullptr; and void
// operations do nothing. check_policy is the one body that returns 1. No body reads or writes any
// argument, so out-parameters and buffers keep whatever the caller put in them. A module that
// overrides only part of a group still gets these answers for the members it leaves alone, so the
// values below can mix with real ones.
class IZalvioDefaults : public IZalvio {
 public:
  int reserved_6() override { return -1; }
  int reserved_9() override { return -1; }
  uint32_t get_login_value() override { return 0; }
  int reserved_44() override { return 0; }
  // Returns -1 without touching the MessageParams, so any id field the caller preset still holds
  // its old value afterwards.
  int save_local_message(MessageParams *, const char *, const uint8_t *, uint32_t) override { return -1; }
  // The capability is dropped, and nothing in this class reads it back later.
  void set_capability(int, uint64_t) override {}
  int e2e_set_level(int, int) override { return -1; }
  int e2e_set_ciphers(uint32_t, uint32_t) override { return -1; }
  int e2e_set_tag_length(int) override { return -1; }
  int e2e_set_aad(const char *, const void *, int) override { return -1; }
  int e2e_set_password(const char *, const void *, int) override { return -1; }
  int e2e_load_certificate(const char *, const char *) override { return -1; }
  int e2e_save_certificate(const char *) override { return -1; }
  int e2e_reset_peer(const char *) override { return -1; }
  const char * e2e_get_peer_info(const char *, int) override { return nullptr; }
  // The output buffer is not written, not even a terminator, so callers should read it only after
  // a non-negative result.
  int e2e_get_fingerprint(const char *, int, char *) override { return -1; }
  // e2e_get_status and e2e_is_active return 0 rather than -1, so every peer reads as inactive with
  // no error code.
  int e2e_get_status(const char *) override { return 0; }
  int e2e_is_active(const char *) override { return 0; }
  int e2e_store_peer(uint32_t, const char *, const uint8_t *, uint32_t) override { return -1; }
  // Neither the buffer pointer nor the length is assigned, so after -1 the caller owns no buffer
  // and has nothing to free.
  int e2e_load_peer(const char *, uint8_t **, uint32_t *) override { return -1; }
  int e2e_set_key_lifetime(int, int, int, int, int) override { return -1; }
  int e2e_format_fingerprint(const char *, int, char *) override { return -1; }
  int open_database(const char *) override { return -1; }
  int reset_database(uint32_t) override { return -1; }
  // The second argument is ignored rather than handed back: db_get_int_value(key, 30) returns 0,
  // not 30.
  uint64_t db_get_int_value(const char *, uint64_t) override { return 0; }
  int db_set_int_value(const char *, uint64_t) override { return -1; }
  // The char* out-parameter is never assigned and the INotify is never called, so a caller waiting
  // on the notification must act on the -1 instead.
  int db_get_value(const char *, char **, INotify *) override { return -1; }
  int db_set_value(const char *, const char *) override { return -1; }
  int db_get_binary_value(const char *, uint8_t **, uint32_t *) override { return -1; }
  int db_set_binary_value(const char *, const void *, uint32_t) override { return -1; }
  int db_delete_key(const char *) override { return -1; }
  int db_backup_restore(const char *, int) override { return -1; }
  int db_get_message(uint64_t, MessageParams *, char *, int, uint8_t **, uint32_t *) override { return -1; }
  int db_mark_read(uint32_t, const char *, uint64_t, uint64_t) override { return -1; }
  int db_resend_failed(uint64_t) override { return -1; }
  int db_resend_recent(const char *, uint64_t) override { return -1; }
  int db_change_message_flags(uint64_t, uint64_t) override { return -1; }
  int db_replace_status(int, int) override { return -1; }
  int db_delete_messages(int, int, const char *, uint32_t, int, uint64_t) override { return -1; }
  int db_set_edit_window(int, int) override { return -1; }
  int db_set_contact(ContactRecord *) override { return -1; }
  // Returns nullptr for every address and id, so callers must test the pointer before using it.
  ContactRecord * db_get_contact(const char *, uint32_t, int, int) override { return nullptr; }
  int db_read_contacts(const char *, uint32_t, int, uint32_t, INotify *) override { return -1; }
  int db_clear_profile(const char *, uint32_t, int) override { return -1; }
  int db_set_contact_flags(const char *, uint32_t, uint32_t, uint32_t) override { return -1; }
  int db_set_contact_autosync(int) override { return -1; }
  int db_get_members(uint32_t, uint32_t, int) override { return -1; }
  // Returns 0, so every group reads as having no flag bits set.
  uint32_t db_get_group_flags(uint32_t) override { return 0; }
  int db_create_read_session(uint32_t, uint32_t, uint64_t, const char *, uint32_t, const char *, void *) override { return -1; }
  int db_read_messages(uint32_t, int) override { return -1; }
  int db_sync_from_server(uint32_t, int) override { return -1; }
  int db_count_messages(uint32_t, int) override { return -1; }
  int db_count_conversation_messages(uint32_t, const char *, uint64_t, int) override { return -1; }
  int save_profile_pictures(const ImageBuffer *, const char *, const char *, uint32_t, int, int, int, Bitmap *) override { return -1; }
  int db_update_message_fields(uint64_t, uint64_t, int, const uint8_t *, uint32_t, const char *, const char *, const char *) override { return -1; }
  int db_get_file_by_tag(const char *, char *, int) override { return -1; }
  // Returns -1 rather than a count of 0, so callers that add counts must check for it first; added
  // to 5, it gives 4.
  int db_count_pending_messages() override { return -1; }
  uint64_t db_get_receipt_time(uint64_t, const char *, int) override { return 0; }
  int db_read_status_history(uint64_t, INotify *) override { return -1; }
  int db_send_read_receipt(int, const char *, uint32_t, uint64_t) override { return -1; }
  // Returns 0 for every address, including one that is null, because the string is never read.
  uint32_t db_get_uid(const char *) override { return 0; }
  int db_get_address(uint32_t, char *, int) override { return -1; }
  int send_activity(MessageParams *, const char *, int, int, int) override { return -1; }
  int send_presence(int) override { return -1; }
  int presence_subscribe(const char **, int, uint32_t, int) override { return -1; }
  int queue_contacts(const char **, int, int, int, uint32_t, int, int) override { return -1; }
  int request_profile(const char *, uint32_t) override { return -1; }
  int profile_send(int, ContactRecord *, const char **, int) override { return -1; }
  int delete_messages_by_id(const uint64_t *, int, int, int) override { return -1; }
  int delete_conversation(uint64_t, const char *, uint32_t, uint64_t) override { return -1; }
  // check_blocked answers 0 and check_policy answers 1 for every message and address. These are
  // fixed results, unlike the -1 of the send operations around them.
  int check_blocked(MessageParams *, const char *, int) override { return 0; }
  int check_policy(MessageParams *, const char *) override { return 1; }
  int forward_message(MessageParams *, const char *, uint64_t, int) override { return -1; }
  int send_rich_message(MessageParams *, const char *, MessageBundle *) override { return -1; }
  int call_start(const char *, int) override { return -1; }
  int call_answer(int) override { return -1; }
  int call_hangup(uint32_t, int) override { return -1; }
  int call_mute(int, int, int) override { return -1; }
  int call_hold(int) override { return -1; }
  int call_reserved() override { return 0; }
  int call_prepare(int) override { return -1; }
  int call_send_info(uint64_t, uint16_t, uint16_t) override { return -1; }
  int call_set_phone_state(int, int) override { return -1; }
  int call_get_state() override { return 0; }
  // The factory is not stored, so a later call_start still returns -1.
  int set_call_factory(int, ZalvioCallFactory) override { return -1; }
  int call_engine_event(int, const char *, int) override { return -1; }
  int reserved_138() override { return -1; }
  int call_get_type(uint32_t, uint32_t) override { return 0; }
  const char * call_get_peer() override { return nullptr; }
  uint32_t conf_get_group() override { return 0; }
  // All four presence queries return -1, not 0, so a plain nonzero test reads them as true;
  // compare against -1 instead.
  int is_online(const char *) override { return -1; }
  int is_typing(const char *, uint32_t) override { return -1; }
  int is_active(const char *, uint32_t) override { return -1; }
  int last_seen(const char *) override { return -1; }
  int file_transfer_start(uint64_t, uint32_t, const char *, const char *) override { return -1; }
  int file_transfer_create(uint64_t, uint32_t, uint32_t, const char *, const char *) override { return -1; }
  int file_transfer_cancel(uint64_t, uint32_t) override { return -1; }
  int file_transfer_progress(uint64_t, uint32_t, int, FileTransfer *, const char *) override { return -1; }
  // Returns 0, so no file transfer ever counts as active.
  int file_transfer_active() override { return 0; }
  int file_transfer_done(uint64_t, int, const uint8_t *, uint32_t, const char *, const char *, const char *) override { return -1; }
  int set_message_file(uint64_t, const uint8_t *, uint32_t, const char *) override { return -1; }
  int send_updated_message(uint64_t, MessageBundle *, const uint8_t *, uint32_t) override { return -1; }
  void profile_sync(int, int, int) override {}
  // Among the observer callbacks, on_ice_server and the two reserved slots return 0, while
  // on_call_state and on_local_sdp return -1.
  int on_call_state(int) override { return -1; }
  int observer_reserved_1() override { return 0; }
  int on_local_sdp(const char *, int) override { return -1; }
  int observer_reserved_2() override { return 0; }
  // The variadic arguments are never read, so the format string is not parsed and nothing is
  // logged.
  void call_log(const char *, ...) override {}
  int on_ice_server(int, const char *, const char *, const char *) override { return 0; }
  int save_value(const char *, const char *) override { return -1; }
  // The char* out-parameter is not assigned, so after -1 it keeps the caller's initial value.
  int load_value(const char *, char **) override { return -1; }
  int conf_status(uint32_t) override { return -1; }
  // Neither the SfuPair array nor its count is read, so a null array with any count reaches no
  // memory.
  int conf_send(uint16_t, uint32_t, uint16_t, uint16_t, uint64_t, const SfuPair *, int) override { return -1; }
  int conf_message(uint32_t, uint32_t, const char *) override { return -1; }
  int conf_subscribe(uint32_t, uint32_t, uint32_t, uint32_t, int) override { return -1; }
  int conf_unsubscribe(uint32_t, uint32_t) override { return -1; }
  int conf_send_sdp(uint32_t, uint32_t, uint32_t, int, const char *, const char *, int) override { return -1; }
  int conf_init(uint32_t) override { return -1; }
  int conf_leave(uint32_t) override { return -1; }
  int conf_mute(uint32_t, uint32_t, int, int, int) override { return -1; }
  int conf_set_load(uint32_t, uint32_t, uint32_t, uint32_t) override { return -1; }
  int conf_set_local(uint32_t, uint32_t) override { return -1; }
  // Foreground changes are ignored, and no state records them.
  void on_foreground(int) override {}
  int deliver_rich_message(MessageParams *, const char *, MessageBundle *, int) override { return -1; }
  // The Bitmap out-parameter is left as the caller filled it.
  int get_image_bitmap(uint64_t, const char *, const uint8_t *, uint32_t, Bitmap *) override { return -1; }
  // The DateFields are not filled, so after -1 they keep the caller's initial values.
  int fill_date(uint64_t, DateFields *) override { return -1; }
  // Both country-code lookups return -1 for every input, because neither the phone string nor the
  // mobile country code is examined.
  int phone_country_code(const char *) override { return -1; }
  int mcc_to_country_code(uint32_t) override { return -1; }
  // The SFU send functions return -1 without reading their buffers or structs, so nothing they
  // point to is accessed.
  int sfu_send_raw(uint32_t, const uint8_t *, uint32_t) override { return -1; }
  int sfu_send_participant(const SfuParticipant *, uint32_t) override { return -1; }
  int sfu_send_info(const SfuInfo *, int) override { return -1; }
};
