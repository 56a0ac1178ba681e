// SPDX-License-Identifier: MIT
// The codec on its own: encoding and parsing the messages of a get and of
// a notification, against what no codec can avoid: the parser clears the
// record's value area before it parses, so the floor is a memset of the
// record plus a memcpy of the message's bytes. A memcpy alone is kept
// beside it, the floor the targets were first set against.

#include <cstring>
#include <memory>
#include <vector>

#include "brumoidefs.h"
#include "rows.h"

namespace qxbench
{

namespace
{

// Times encoding and parsing of four sample messages against copying their bytes. messages() fills
// a record for each and encodes it once, so the copy and parse rows work on exactly the bytes the
// encoder made. Every row shares ownership of its Message, which keeps record and bytes alive
// until the suite runs it.
struct Message {
    const char *id;
    const char *label;
    // On the heap because the record is large. make_unique also zeroes it, so fields a message
    // does not set are 0 when encoded.
    std::unique_ptr<tolk_pdu> rec = std::make_unique<tolk_pdu>();
    std::vector<uint8_t> bytes;
};

std::vector<std::shared_ptr<Message>> messages()
{
    std::vector<std::shared_ptr<Message>> out;
    auto make = [&](const char *id, const char *label, auto fill) {
        auto m = std::make_shared<Message>();
        m->id = id;
        m->label = label;
        fill(*m->rec);
        // Encodes into a buffer of the largest packet size, then cuts it to the length returned. A
        // result of zero or less leaves the message empty.
        m->bytes.resize(TOLK_MAX_PACKET);
        int n = brumo_encode_pdu(m->bytes.data(), static_cast<uint32_t>(m->bytes.size()), m->rec.get());
        m->bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        out.push_back(m);
    };
    // Called first in each fill, so that a message can then override a common field: the 4096-byte
    // response changes the field name and the notification clears the correlator.
    auto names = [](tolk_pdu &p) {
        std::strcpy(p.tblname, "bench");
        std::strcpy(p.fldname, "u");
        p.index = 1;
        p.correlator = 12345;
    };
    make("getreq", "get request", [&](tolk_pdu &p) {
        names(p);
        p.req = TOLK_GET;
    });
    make("resp4", "get response, 4-byte value", [&](tolk_pdu &p) {
        names(p);
        p.req = TOLK_GET_RESP;
        p.type = 1;
        p.value_len = 4;
        std::memset(p.value, 0x5a, 4);
    });
    make("resp4096", "get response, 4096-byte value", [&](tolk_pdu &p) {
        names(p);
        std::strcpy(p.fldname, "s");
        p.req = TOLK_GET_RESP;
        p.type = 4;
        p.value_len = 4096;
        std::memset(p.value, 'x', 4096);
    });
    make("ntf", "notification", [&](tolk_pdu &p) {
        names(p);
        p.req = TOLK_NTF;
        p.correlator = 0;
    });
    return out;
}

} // namespace

void add_codec_rows(Suite &s)
{
    s.section(
        {"codec", "1. Codec: ns per message",
         "x floor: p50 / p50 of a memset of the record plus a memcpy of the message's bytes; x floor 3: "
         "p50 / p50 of the memcpy alone; both in the same round"});
    for (const auto &m : messages()) {
        std::string base = std::string("codec.") + m->id;
        std::string size = std::to_string(m->bytes.size()) + " B";
        s.add({base + ".memcpy", "codec", std::string("memcpy, ") + m->label + " (" + size + ")", Ratio::None,
               "", "", "", [m](const Options &o) {
                   std::vector<uint8_t> dst(m->bytes.size());
                   // Read through a volatile, so the copy keeps its runtime length.
                   volatile size_t vlen = m->bytes.size();
                   size_t len = vlen;
                   const uint8_t *src = m->bytes.data();
                   uint8_t *d = dst.data();
                   return timed_batches(o, 256, [=] {
                       std::memcpy(d, src, len);
                       clobber();
                   });
               }});
        s.add({base + ".floor", "codec", std::string("memset of the record + memcpy, ") + m->label,
               Ratio::None, "", "", "", [m](const Options &o) {
                   auto rec = std::make_shared<tolk_pdu>();
                   std::vector<uint8_t> dst(m->bytes.size());
                   volatile size_t vlen = m->bytes.size(), vrec = sizeof(tolk_pdu);
                   size_t len = vlen, reclen = vrec;
                   const uint8_t *src = m->bytes.data();
                   uint8_t *d = dst.data();
                   void *r = rec.get();
                   return timed_batches(o, 256, [=] {
                       std::memset(r, 0, reclen);
                       std::memcpy(d, src, len);
                       clobber();
                   });
               }});
        s.add({base + ".encode", "codec", std::string("brumo_encode_pdu, ") + m->label, Ratio::Time,
               base + ".floor", base + ".memcpy", "", [m](const Options &o) {
                   std::vector<uint8_t> buf(TOLK_MAX_PACKET);
                   const tolk_pdu *rec = m->rec.get();
                   uint8_t *b = buf.data();
                   return timed_batches(o, 256, [=] {
                       int n = brumo_encode_pdu(b, TOLK_MAX_PACKET, rec);
                       keep(n);
                       clobber();
                   });
               }});
        s.add({base + ".parse", "codec", std::string("brumo_parse_pdu, ") + m->label, Ratio::Time,
               base + ".floor", base + ".memcpy", "", [m](const Options &o) {
                   auto out = std::make_shared<tolk_pdu>();
                   const uint8_t *src = m->bytes.data();
                   uint32_t len = static_cast<uint32_t>(m->bytes.size());
                   tolk_pdu *rec = out.get();
                   Sample smp = timed_batches(o, 256, [=] {
                       int rc = brumo_parse_pdu(src, len, rec);
                       keep(rc);
                       clobber();
                   });
                   if (brumo_parse_pdu(src, len, rec) != 0)
                       smp.note = "the parser refused the message";
                   return smp;
               }});
    }
}

} // namespace qxbench
