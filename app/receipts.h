// Receipts: who received and who read each message the user sent.
//
// One-to-one messages carry their state in their own status; the receipt
// rows (table mstatus: message id, member uid, delivered time dts, read
// time rts, in ms, 0 = not yet) add when it happened. A group message
// becomes delivered or read only once as many members as the group had
// when it was sent have reported it: the count comes from the service
// (a control record after each group send) and is kept in messages.gmc,
// and per group in contacts.gmc from time contacts.gmts on.
//
// A receipt names the message and the member. It counts only when it fits
// the conversation the message belongs to: for a one-to-one message the
// member must be the stored peer, for a group message the receipt's group
// must be the message's group and the member one of its members (when the
// member list is known). The first time of each kind wins; a repeat is
// evaluated again but changes nothing stored. Every value is bound, never
// formatted into the statement.
//
// The functions take the store and run on whatever thread the caller is
// on (the engine thread for arriving receipts, application threads for the
// queries); the store's connection is serialized.
#pragma once

#include <cstdint>

class INotify;
class ZalvioDB;

enum : int {
  RECEIPT_DELIVERED = 2,
  RECEIPT_READ = 3,
  // receipt_add's answers
  RECEIPT_REJECTED = -1,  // not stored, or no member count known
  RECEIPT_COMPLETE = 0,   // one-to-one, or the group's count is reached
  RECEIPT_PARTIAL = 1,    // group count not reached yet
  RECEIPT_OLDER_DAYS = 7,
  RECEIPT_OLDER_LIMIT = 100,
};

// Who sent a receipt and about which conversation.
struct ReceiptSource {
  uint32_t gid;         // the group the receipt names; 0 one-to-one
  uint32_t uid;         // the member
  const char *address;  // the member's address (may be null for a group)
};

// Whether the receipt fits the stored message: it must be a message the
// user sent, in the conversation the receipt names (see above).
bool receipt_matches(ZalvioDB *db, uint64_t id, const ReceiptSource &from);

// Records one receipt (status 2 or 3; others RECEIPT_COMPLETE) at `time` ms.
int receipt_add(ZalvioDB *db, uint32_t gid, uint64_t id, uint32_t member, int status,
                uint64_t time);

// Extends a member's receipt to earlier messages of the group (last 7 days,
// at most 100) that lack it; the id of the first one it completed, or 0.
uint64_t receipt_add_older(ZalvioDB *db, uint32_t gid, uint64_t id, uint32_t member, int status,
                           uint64_t time);

// The newest group message the user sent, sent or delivered, at or before
// `time`: what a member's read of someone else's message also covers.
uint64_t receipt_newest_sent(ZalvioDB *db, uint32_t gid, uint64_t time);

// The member count of a sent group message (from the service). The group's
// count takes it from a second before the message's time; gmts never moves
// backwards. 0, or -1 when nothing was recorded.
int receipt_set_group_count(ZalvioDB *db, uint32_t gid, uint64_t id, uint32_t count,
                            uint64_t time);

// When `address` received (read 0) or read a message; 0 when unknown.
uint64_t receipt_time(ZalvioDB *db, uint64_t id, const char *address, int read);

// The message's receipts to the listener's on_receipt_history, one call per
// member, then a call with a null address; rows, or -1.
int receipt_history(ZalvioDB *db, uint64_t id, INotify *listener);
