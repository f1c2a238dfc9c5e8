#pragma once

// The anchor of the codec bench: encode and decode of the bench's records
// written out by hand, field after field, into and out of the same wire bytes.
// Decoding allocates what the C record owns; release frees it again.

#include "kiv_records.h"

#include <QByteArray>

namespace handxdr {

QByteArray encode(const kiv_vm_statistics& s);
QByteArray encode(const kiv_nghbr& n);
QByteArray encode(const kiv_location& l);
QByteArray encode(const kiv_event_notification& e);

// False on malformed bytes; the record is released then.
bool decode(const QByteArray& bytes, kiv_vm_statistics& s);
bool decode(const QByteArray& bytes, kiv_nghbr& n);
bool decode(const QByteArray& bytes, kiv_location& l);
bool decode(const QByteArray& bytes, kiv_event_notification& e);

void release(kiv_vm_statistics& s);
void release(kiv_nghbr& n);
void release(kiv_location& l);
void release(kiv_event_notification& e);

} // namespace handxdr
