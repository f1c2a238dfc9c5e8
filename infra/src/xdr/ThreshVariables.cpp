/*
 * Reads threshold variables out of a statistics record. A variable is a slash-separated name such
 * as host/<field> or flow_rtp/ssrc[<id>]/rtp/<field>. getThreshValue first asks a per-thread cache
 * where a masked-part name lives, and reads the field straight from its block when the types agree
 * and the mask bit is set. Otherwise it checks the record type against the name, maps an SSRC
 * identifier to an entry index and strips digits from the name. It then checks the pointers the
 * name needs and tries the name groups in order. getThreshValues expands an ssrc[*] name once per
 * entry, and isThreshVariableOk checks a name against a given record or a sample record with every
 * mask set.
 */
#include "xdr/ThreshVariables.h"

#include <QHash>

#include "kiv.h"

#include "xdr/CppXdr.h"
#include "log/Logger.h"
#include "xdr/VmStatistics.h"
#include "xdr/XdrCatalogue.h"

#include <QRegularExpression>

#include <cstring>

namespace kiv {

namespace {

const QString hostPrefix = QStringLiteral("host/");
const QString tcpPrefix = QStringLiteral("flow_tcp/");
const QString rtpPrefix = QStringLiteral("flow_rtp/");
// Stops before the bracket, so both ssrc[<id>]/ and ssrc[*]/ names match it.
const QString ssrcPrefix = QStringLiteral("flow_rtp/ssrc");
const QString ssrcGlob = QStringLiteral("flow_rtp/ssrc[*]/");

// No: the block has no such field. MaskClear: the field exists but its bit is unset, which ends
// the group search. Yes: value was filled.
enum class Found { No, MaskClear, Yes };

// Looks a field name up in a statistics block: the fields after its mask,
// field i guarded by mask bit i, in the order of the record catalogue.
Found readMasked(const XdrRecordInfo& info, const void* block, QStringView field, std::uint64_t& value)
{
    // The block begins with its 64-bit mask word, and catalogue field 0 is skipped by the loop.
    const std::uint64_t mask = *static_cast<const std::uint64_t*>(block);
    for (std::size_t i = 1; i < info.numFields; ++i) {
        const XdrFieldInfo& f = info.fields[i];
        // Reserved fields never match, even when their name does.
        if (f.kind == XdrKind::Reserved || field != QLatin1String(f.name))
            continue;
        // Bits are numbered from field 1: field 3 is guarded by bit 2, that is mask & 4.
        const unsigned bit = unsigned(i - 1);
        // A field past the 64th has no bit and counts as unset.
        if (bit >= 64 || !(mask & (std::uint64_t(1) << bit)))
            return Found::MaskClear;
        value = loadXdrField(block, f);
        return Found::Yes;
    }
    return Found::No;
}

// One group of names: a prefix and where its fields are read.
struct Group {
    const char* prefix;
    kiv_vm_stats_type type;
    // ssrcIndex is the entry for the per-source groups; the others ignore it.
    Found (*read)(const kiv_vm_statistics& r, int ssrcIndex, QStringView field, std::uint64_t& value);
};

Found readHost(const kiv_vm_statistics& r, int, QStringView field, std::uint64_t& value)
{
    return readMasked(*XdrTraits<kiv_vm_stats_host>::info(), &r.u.host, field, value);
}
Found readTcpIp(const kiv_vm_statistics& r, int, QStringView field, std::uint64_t& value)
{
    return readMasked(*XdrTraits<kiv_vm_stats_ip>::info(), r.u.flow_tcp.ip, field, value);
}
Found readTcp(const kiv_vm_statistics& r, int, QStringView field, std::uint64_t& value)
{
    return readMasked(*XdrTraits<kiv_vm_stats_tcp>::info(), r.u.flow_tcp.tcp, field, value);
}
Found readRtpIp(const kiv_vm_statistics& r, int, QStringView field, std::uint64_t& value)
{
    return readMasked(*XdrTraits<kiv_vm_stats_ip>::info(), r.u.flow_rtp.ip, field, value);
}
Found readSsrcCount(const kiv_vm_statistics& r, int, QStringView field, std::uint64_t& value)
{
    // Answers only flow_rtp/num_ssrcs, which no mask guards; any other field gives No, so the
    // search goes on.
    if (field != QLatin1String("num_ssrcs"))
        return Found::No;
    value = r.u.flow_rtp.num_ssrcs;
    return Found::Yes;
}
Found readSsrc(const kiv_vm_statistics& r, int index, QStringView field, std::uint64_t& value)
{
    // index must name an existing entry; the group loop only runs after getSsrcIndex has found
    // one.
    const kiv_vm_stats_rtp_ssrc& entry = r.u.flow_rtp.ssrcs[index];
    if (field == QLatin1String("ssrc"))
        value = entry.ssrc;
    else if (field == QLatin1String("direction"))
        value = entry.direction;
    else
        return Found::No;
    return Found::Yes;
}
Found readRtp(const kiv_vm_statistics& r, int index, QStringView field, std::uint64_t& value)
{
    return readMasked(*XdrTraits<kiv_vm_stats_rtp>::info(), r.u.flow_rtp.ssrcs[index].rtp, field, value);
}
Found readEs(const kiv_vm_statistics& r, int index, QStringView field, std::uint64_t& value)
{
    return readMasked(*XdrTraits<kiv_vm_stats_elementary_stream>::info(), r.u.flow_rtp.ssrcs[index].es, field, value);
}

// In the order in which they are tried.
const Group groups[] = {
    {"host/", KIV_VM_STATS_TYPE_HOST, readHost},
    {"flow_tcp/ip/", KIV_VM_STATS_TYPE_FLOW_TCP, readTcpIp},
    {"flow_tcp/tcp/", KIV_VM_STATS_TYPE_FLOW_TCP, readTcp},
    {"flow_rtp/ip/", KIV_VM_STATS_TYPE_FLOW_RTP, readRtpIp},
    {"flow_rtp/", KIV_VM_STATS_TYPE_FLOW_RTP, readSsrcCount},
    {"flow_rtp/ssrc[]/", KIV_VM_STATS_TYPE_FLOW_RTP, readSsrc},
    {"flow_rtp/ssrc[]/rtp/", KIV_VM_STATS_TYPE_FLOW_RTP, readRtp},
    {"flow_rtp/ssrc[]/es/", KIV_VM_STATS_TYPE_FLOW_RTP, readEs},
};

bool isFlowRtp(const kiv_vm_statistics& record)
{
    return record.stats_type == KIV_VM_STATS_TYPE_FLOW_RTP;
}

// The parts whose fields are guarded by mask bits, with their one block in a record.
struct MaskedPart {
    // Unlike Group, only parts with one fixed block per record; per-source names always take the
    // full path.
    const char* prefix;
    kiv_vm_stats_type type;
    const XdrRecordInfo* (*info)();
    // Gives the part's mask-led block, which is null when the record lacks that part.
    const void* (*block)(const kiv_vm_statistics& r);
};

const MaskedPart maskedParts[] = {
    {"host/", KIV_VM_STATS_TYPE_HOST, [] { return XdrTraits<kiv_vm_stats_host>::info(); },
     [](const kiv_vm_statistics& r) -> const void* { return &r.u.host; }},
    {"flow_tcp/ip/", KIV_VM_STATS_TYPE_FLOW_TCP, [] { return XdrTraits<kiv_vm_stats_ip>::info(); },
     [](const kiv_vm_statistics& r) -> const void* { return r.u.flow_tcp.ip; }},
    {"flow_tcp/tcp/", KIV_VM_STATS_TYPE_FLOW_TCP, [] { return XdrTraits<kiv_vm_stats_tcp>::info(); },
     [](const kiv_vm_statistics& r) -> const void* { return r.u.flow_tcp.tcp; }},
    {"flow_rtp/ip/", KIV_VM_STATS_TYPE_FLOW_RTP, [] { return XdrTraits<kiv_vm_stats_ip>::info(); },
     [](const kiv_vm_statistics& r) -> const void* { return r.u.flow_rtp.ip; }},
};

// Where a name of a masked part is read: its part and field, or no part.
struct Place {
    const MaskedPart* part = nullptr;
    std::size_t field = 0;
};

// Found once per name and thread: thresholds read the same few names after every report.
Place placeOf(const QString& name)
{
    // Per thread, so lookups need no lock. Misses are cached too, as places with no part.
    thread_local QHash<QString, Place> known;
    const auto it = known.constFind(name);
    if (it != known.constEnd())
        return *it;
    Place place;
    for (const MaskedPart& part : maskedParts) {
        const QLatin1String prefix(part.prefix);
        if (!name.startsWith(prefix))
            continue;
        const QStringView field = QStringView(name).mid(prefix.size());
        const XdrRecordInfo& info = *part.info();
        // The !place.part condition keeps the first matching field.
        for (std::size_t i = 1; i < info.numFields && !place.part; ++i)
            if (info.fields[i].kind != XdrKind::Reserved && field == QLatin1String(info.fields[i].name))
                place = Place{&part, i};
        // None of the four prefixes starts another, so only the first match is searched.
        break;
    }
    // Bounds the cache: past 4096 distinct names it starts over, dropping every entry.
    if (known.size() >= 4096)
        known.clear();
    known.insert(name, place);
    return place;
}

} // namespace

bool isWrongStatsType(const QString& name, kiv_vm_stats_type type)
{
    switch (type) {
    case KIV_VM_STATS_TYPE_NONE:
        // A record without a type matches no name.
        return true;
    case KIV_VM_STATS_TYPE_HOST:
        return !name.startsWith(hostPrefix);
    case KIV_VM_STATS_TYPE_FLOW_TCP:
        return !name.startsWith(tcpPrefix);
    case KIV_VM_STATS_TYPE_FLOW_RTP:
        return !name.startsWith(rtpPrefix);
    default:
        // An unknown type is logged and refuses every name.
        log_error(QStringLiteral("Unknown stats type %1").arg(std::uint32_t(type)));
        return true;
    }
}

bool isWrongStatsType(const QString& name, const kiv_vm_statistics& record)
{
    return isWrongStatsType(name, record.stats_type);
}

qint64 getSsrcId(const QString& name)
{
    // Only a decimal in brackets matches, so ssrc[*]/ names give -1.
    static const QRegularExpression pattern(QStringLiteral("flow_rtp/ssrc\\[([0-9]+)\\]/"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return -1;
    // An identifier is 32 bits wide: a larger number names no source (never a truncated one).
    bool ok = false;
    const qulonglong id = match.captured(1).toULongLong(&ok);
    // toULongLong fails on overflow: 4294967296 gives -1, while 4294967295 is kept.
    return ok && id <= 0xFFFFFFFFull ? qint64(id) : -1;
}

int findSsrcIndex(const kiv_vm_statistics& record, std::uint32_t ssrc)
{
    if (!isFlowRtp(record) || record.u.flow_rtp.ssrcs == nullptr)
        return -1;
    // Linear scan; with duplicate SSRCs the first entry wins.
    for (std::size_t i = 0; i < record.u.flow_rtp.num_ssrcs; ++i)
        if (record.u.flow_rtp.ssrcs[i].ssrc == ssrc)
            return int(i);
    return -1;
}

int getSsrcIndex(const QString& name, const kiv_vm_statistics& record)
{
    const qint64 id = getSsrcId(name);
    // A record with no entries gives -1 without a scan.
    if (id < 0 || !isFlowRtp(record) || record.u.flow_rtp.num_ssrcs == 0)
        return -1;
    return findSsrcIndex(record, std::uint32_t(id));
}

QString cleanSsrc(const QString& name)
{
    QString clean = name;
    // Removes every digit, so flow_rtp/ssrc[1234]/rtp/x becomes flow_rtp/ssrc[]/rtp/x, the form
    // the group prefixes use.
    clean.remove(QRegularExpression(QStringLiteral("[0-9]+")));
    return clean;
}

bool matchesSsrc(const QString& name)
{
    return name.startsWith(ssrcPrefix);
}

bool isSsrcGlob(const QString& name)
{
    return name.startsWith(ssrcGlob);
}

bool arePointersOk(const QString& name, const kiv_vm_statistics& record)
{
    // Each part is checked against its own union arm, and the type is checked before any pointer
    // is read.
    if (name.startsWith(QLatin1String("flow_rtp/ip")))
        return isFlowRtp(record) && record.u.flow_rtp.ip != nullptr;
    if (name.startsWith(QLatin1String("flow_tcp/ip")))
        return record.stats_type == KIV_VM_STATS_TYPE_FLOW_TCP && record.u.flow_tcp.ip != nullptr;
    if (name.startsWith(QLatin1String("flow_tcp/tcp")))
        return record.stats_type == KIV_VM_STATS_TYPE_FLOW_TCP && record.u.flow_tcp.tcp != nullptr;
    if (name.startsWith(ssrcPrefix)) {
        if (!isFlowRtp(record) || record.u.flow_rtp.ssrcs == nullptr)
            return false;
        // Every entry must have the block the name needs, not only the named one.
        const bool needRtp = name.contains(QLatin1String("]/rtp/"));
        const bool needEs = name.contains(QLatin1String("]/es/"));
        for (std::size_t i = 0; i < record.u.flow_rtp.num_ssrcs; ++i) {
            const kiv_vm_stats_rtp_ssrc& entry = record.u.flow_rtp.ssrcs[i];
            if ((needRtp && entry.rtp == nullptr) || (needEs && entry.es == nullptr))
                return false;
        }
    }
    return true;
}

template <>
std::uint64_t getThreshValue<std::uint64_t>(const QString& name, const kiv_vm_statistics& record, int& code)
{
    code = 0;
    // A known name whose value is there is read at once; everything else takes the full path
    // with its checks and messages.
    const Place place = placeOf(name);
    // The types must agree, so a host name never reads through a flow record's union arm.
    if (place.part && place.part->type == record.stats_type) {
        // A null block, such as an absent ip part, falls through to the full path, which logs it.
        if (const void* block = place.part->block(record)) {
            const unsigned bit = unsigned(place.field - 1);
            // Same bit rule as readMasked: field i is guarded by bit i - 1.
            if (bit < 64 && (*static_cast<const std::uint64_t*>(block) >> bit) & 1u)
                return loadXdrField(block, place.part->info()->fields[place.field]);
        }
    }
    // From here on the name's prefix agrees with the record type.
    if (isWrongStatsType(name, record)) {
        code = KIV_ERR_INVALID_PARAMETER;
        log_error(QStringLiteral("kiv_vm_stats_t of the wrong type (%1) for threshold variable %2")
                      .arg(std::uint32_t(record.stats_type))
                      .arg(name));
        return 0;
    }
    // Only per-source names carry an identifier to look for.
    const bool perSsrc = matchesSsrc(name);
    const int ssrcIndex = perSsrc ? getSsrcIndex(name, record) : -1;
    QString lookup = name;
    if (perSsrc) {
        if (ssrcIndex < 0) {
            code = KIV_ERR_INVALID_PARAMETER;
            log_error(QStringLiteral("Invalid ssrc index for variable %1").arg(name));
            return 0;
        }
        // Lookups then use the digit-free form; ssrcIndex keeps the entry that was found.
        lookup = cleanSsrc(name);
    }
    // Checked on the cleaned name, which still holds the ]/rtp/ or ]/es/ that arePointersOk looks
    // for.
    if (!arePointersOk(lookup, record)) {
        code = KIV_ERR_INVALID_PARAMETER;
        log_error(QStringLiteral("NULL pointers in stats for variable %1").arg(name));
        return 0;
    }
    // Several groups can match one name. flow_rtp/ssrc[]/rtp/x matches flow_rtp/, flow_rtp/ssrc[]/
    // and flow_rtp/ssrc[]/rtp/. The first two answer No, so the loop moves on to the third.
    for (const Group& group : groups) {
        const QLatin1String prefix(group.prefix);
        if (group.type != record.stats_type || !lookup.startsWith(prefix))
            continue;
        std::uint64_t value = 0;
        const Found found = group.read(record, ssrcIndex, QStringView(lookup).mid(prefix.size()), value);
        if (found == Found::Yes)
            return value;
        // An unset mask bit ends the search: no later group holds the same field.
        if (found == Found::MaskClear)
            break;
    }
    code = KIV_ERR_INVALID_PARAMETER;
    log_error(QStringLiteral("Unknown threshold variable %1 or mask not set").arg(name));
    return 0;
}

template <>
QList<std::uint64_t> getThreshValues<std::uint64_t>(const QString& name, const kiv_vm_statistics& record, int& code)
{
    // Starts as a failure, so every early return reports one; only the empty and complete cases
    // set 0.
    code = KIV_ERR_FAILED;
    QList<std::uint64_t> values;
    if (!isSsrcGlob(name)) {
        log_error(QStringLiteral("getThreshValues only valid for flow_rtp/ssrc[*], not %1").arg(name));
        return values;
    }
    if (!isFlowRtp(record)) {
        // The SSRC entries of another record type would be read from the wrong union arm.
        code = KIV_ERR_INVALID_PARAMETER;
        log_error(QStringLiteral("kiv_vm_stats_t of the wrong type (%1) for threshold variable %2")
                      .arg(std::uint32_t(record.stats_type))
                      .arg(name));
        return values;
    }
    const kiv_vm_stats_flow_rtp& rtp = record.u.flow_rtp;
    // No entries means success with an empty list, checked before the null array test.
    if (rtp.num_ssrcs == 0) {
        code = 0;
        return values;
    }
    if (rtp.ssrcs == nullptr) {
        log_error(QStringLiteral("Cannot getThreshValues on NULL flow_rtp.ssrcs"));
        return values;
    }
    for (std::size_t i = 0; i < rtp.num_ssrcs; ++i) {
        QString one = name;
        // Each * becomes the entry's decimal SSRC: with SSRC 77, flow_rtp/ssrc[*]/rtp/x becomes
        // flow_rtp/ssrc[77]/rtp/x, which is then read as a single name.
        one.replace(QLatin1Char('*'), QString::number(rtp.ssrcs[i].ssrc));
        values.append(getThreshValue<std::uint64_t>(one, record, code));
        // Stops at the first failing entry, returning the values read so far with that code.
        if (code < 0) {
            log_error(QStringLiteral("Error getting variable %1 in getThreshValues").arg(one));
            return values;
        }
    }
    code = 0;
    return values;
}

bool isThreshVariableOk(const char* name, const kiv_vm_statistics& record)
{
    if (name == nullptr)
        return false;
    const QString text = QString::fromUtf8(name);
    int code = 0;
    if (isSsrcGlob(text))
        getThreshValues<std::uint64_t>(text, record, code);
    else
        getThreshValue<std::uint64_t>(text, record, code);
    // Any code of zero or more counts as success.
    return code >= 0;
}

bool isThreshVariableOk(const char* name)
{
    if (name == nullptr)
        return false;
    const QString text = QString::fromUtf8(name);
    // A sample record of the name's type with every mask set.
    kiv_vm_statistics sample;
    // Zeroed before any constructor runs. A name with none of the three prefixes leaves it zeroed
    // with made at 0, so the record-based check decides.
    std::memset(static_cast<void*>(&sample), 0, sizeof sample);
    int made = 0;
    if (text.startsWith(hostPrefix)) {
        made = vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &sample);
        // Every bit set, so only names that are not fields fail.
        sample.u.host.mask = ~std::uint64_t(0);
    } else if (text.startsWith(tcpPrefix)) {
        made = vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &sample);
        if (made == 0)
            sample.u.flow_tcp.ip->mask = sample.u.flow_tcp.tcp->mask = ~std::uint64_t(0);
    } else if (text.startsWith(rtpPrefix)) {
        made = vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &sample);
        if (made == 0)
            made = vm_statistics_resize_rtp_ssrcs(&sample.u.flow_rtp, 1);
        if (made == 0) {
            const qint64 id = getSsrcId(text);
            kiv_vm_stats_rtp_ssrc& entry = sample.u.flow_rtp.ssrcs[0];
            // A name with an identifier gets an entry with that SSRC, so the lookup finds it.
            // Otherwise the entry gets SSRC 5, which an ssrc[*] name then expands to.
            entry.ssrc = id >= 0 ? std::uint32_t(id) : 5;
            // Every mask is set on the sample's blocks, so any real field of those blocks is
            // accepted.
            sample.u.flow_rtp.ip->mask = entry.rtp->mask = entry.es->mask = ~std::uint64_t(0);
        }
    }
    // A failed constructor or resize makes the name fail without reading the sample.
    const bool ok = made == 0 && isThreshVariableOk(name, sample);
    // Released on every path, including a failed constructor or resize.
    vm_statistics_release(&sample);
    return ok;
}

} // namespace kiv
