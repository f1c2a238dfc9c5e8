/*
 * Builds threshold rules and evaluates them against statistics reports. create validates a request
 * record and picks one of three kinds, and createForClient then gives the result a handle, a
 * monitor and an owner. For each report, checkReport gathers the variable's samples: one, or one
 * per source when the variable matches every source. It hands them, with the current triggered
 * flag, to the kind's evaluate and tells the listener only when that flag flips. evaluate reads
 * the old flag and writes the new one through the same reference, and hysteresis depends on this.
 */
#include "monitoring/Threshold.h"

#include "monitoring/Monitor.h"

#include "core/HandleManager.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "xdr/ThreshVariables.h"

#include <new>

namespace kiv {

namespace {

using Type = zth::ThresholdConfigGrouping::ThresholdType;

int firstMaximum(const ThresholdSamples& samples)
{
    // The strict comparison keeps the earliest of equal maxima, so {3, 9, 9} gives index 1. An
    // empty array gives 0, so callers index with it only after a crossing has proved that a sample
    // exists.
    int at = 0;
    for (int i = 1; i < samples.size(); ++i)
        if (samples[i] > samples[at])
            at = i;
    return at;
}

int firstMinimum(const ThresholdSamples& samples)
{
    int at = 0;
    for (int i = 1; i < samples.size(); ++i)
        if (samples[i] < samples[at])
            at = i;
    return at;
}

// What a rule that found no crossing reports: the last sample, 0 for none.
std::uint64_t clearedValue(const ThresholdSamples& samples, bool& triggered)
{
    triggered = false;
    // An empty sample set clears any triggered threshold and reports 0.
    return samples.isEmpty() ? 0 : samples.back();
}

template <class Crosses>
bool anySample(const ThresholdSamples& samples, Crosses crosses)
{
    for (std::uint64_t sample : samples)
        if (crosses(sample))
            return true;
    return false;
}

// The reported sample of a crossing: the first maximum upwards, the first minimum downwards.
std::uint64_t extreme(const ThresholdSamples& samples, bool falling, bool& triggered)
{
    // This is called only after anySample found a crossing, so the array is never empty here.
    // Example: rising with samples {40, 95, 120, 120} reports the 120 at index 2.
    triggered = true;
    return samples[falling ? firstMinimum(samples) : firstMaximum(samples)];
}

QString variableOf(const kiv_threshold_attr& attr)
{
    // A null variable pointer becomes the empty text instead of being read.
    return QString::fromUtf8(attr.threshold_variable ? attr.threshold_variable : "");
}

} // namespace

std::unique_ptr<Threshold> Threshold::create(const kiv_threshold_attr& attr, ThresholdListener& listener)
{
    const QString variable = variableOf(attr);
    const QByteArray name = variable.toUtf8();
    if (!isThreshVariableOk(name.constData())) {
        log_error(QStringLiteral("Could not create threshold for invalid variable ") + variable);
        return nullptr;
    }
    // Each kind's values must make sense; a refusal names why.
    QString failure;
    switch (attr.threshold_type) {
    case KIV_THRESHOLD_TYPE_SINGLE_EDGE:
        // Equal values leave no order to read a direction from; ThresholdSingleEdge treats second
        // > first as falling.
        if (attr.first_value == attr.second_value)
            failure = QStringLiteral("direction must be either RISING_THRES or FALLING_THRES");
        break;
    case KIV_THRESHOLD_TYPE_RANGE:
        // Written as a negated less-than so that equal bounds are refused too: low 5 with high 5
        // fails.
        if (!(attr.first_value < attr.second_value))
            failure = QStringLiteral("low value must be < high value");
        break;
    case KIV_THRESHOLD_TYPE_HYSTERESIS:
        if (attr.first_value == attr.second_value)
            failure = QStringLiteral("threshold and clearing value must be different");
        break;
    default:
        // An unknown kind returns here at once, so the second switch below needs only the three
        // known kinds.
        log_error(QStringLiteral("Unknown threshold type ") + QString::number(int(attr.threshold_type)));
        return nullptr;
    }
    if (!failure.isEmpty()) {
        log_error(QStringLiteral("Failed to create a Threshold object for variable '") + variable
                  + QStringLiteral("': ") + failure);
        return nullptr;
    }
    // Allocation uses nothrow new, so when memory runs out threshold stays null and the caller
    // gets null, as for a refused record.
    std::unique_ptr<Threshold> threshold;
    switch (attr.threshold_type) {
    case KIV_THRESHOLD_TYPE_SINGLE_EDGE:
        threshold.reset(new (std::nothrow) ThresholdSingleEdge(attr, listener));
        break;
    case KIV_THRESHOLD_TYPE_RANGE:
        threshold.reset(new (std::nothrow) ThresholdRange(attr, listener));
        break;
    // Only hysteresis can reach default, because the first switch returned on any other kind.
    default:
        threshold.reset(new (std::nothrow) ThresholdHysteresis(attr, listener));
        break;
    }
    return threshold;
}

std::unique_ptr<Threshold> Threshold::createForClient(ClientSessionInfo& client, Handle monitor,
                                                      const kiv_threshold_attr& attr, ThresholdListener& listener)
{
    // Handle, monitor and owner are set only on success; a refused record yields null and takes no
    // handle.
    std::unique_ptr<Threshold> threshold = create(attr, listener);
    if (threshold) {
        threshold->_handle = generateHandle(HandleTypeThreshold);
        threshold->_monitor = monitor;
        threshold->_owner = client.getId();
        threshold->_externalOwner = client.isExternal();
    }
    return threshold;
}

Threshold::Threshold(kiv_threshold_type type, const QString& variable, ThresholdListener& listener)
    : _type(type)
    , _variable(variable)
    , _everySsrc(isSsrcGlob(variable))
    , _listener(listener)
{
}

bool Threshold::checkReport(const kiv_vm_statistics& report)
{
    // Failures come back as a negative error. A single value is appended even then, but the check
    // below returns before the samples are used.
    int error = 0;
    ThresholdSamples samples;
    if (_everySsrc) {
        for (std::uint64_t value : getThreshValues<std::uint64_t>(_variable, report, error))
            samples.append(value);
    } else {
        samples.append(getThreshValue<std::uint64_t>(_variable, report, error));
    }
    // Returning before evaluate leaves _triggered as it was, so a failed read neither clears nor
    // triggers the threshold.
    if (error < 0) {
        log_error(QStringLiteral("Could not get value for stat '") + _variable + QStringLiteral("' due to error '")
                  + QString::fromUtf8(kiv_get_strerror(error)) + QLatin1Char('\''));
        return false;
    }
    // evaluate receives _triggered by reference: it reads the state left by the previous report
    // and overwrites it. Comparing against was turns that into at most one listener call per
    // report, and none while the state holds.
    const bool was = _triggered;
    const std::uint64_t value = evaluate(samples, _triggered);
    if (was && !_triggered)
        _listener.thresholdCleared(*this, value);
    else if (!was && _triggered)
        _listener.thresholdTriggered(*this, value);
    return true;
}

bool Threshold::fillYangConfig(zth::ThresholdConfigGrouping& config) const
{
    config.setVariable(_variable);
    return true;
}

bool Threshold::isSameAs(const kiv_threshold_attr& attr) const
{
    return attr.threshold_type == _type && variableOf(attr) == _variable && hasSameValues(attr);
}

Monitor* Threshold::getMonitor() const
{
    // Each step can come up empty: the owner's session may be gone, it may have no monitor table,
    // or the handle may no longer be in that table.
    ClientSessionInfo* owner = ClientSessionInfo::getClientSessionInfo(_owner);
    HandleManager<Monitor>* table = owner ? HandleManager<Monitor>::find(*owner) : nullptr;
    return table ? table->get(_monitor) : nullptr;
}

// ---------------------------------------------------------------------------------------------

ThresholdSingleEdge::ThresholdSingleEdge(const kiv_threshold_attr& attr, ThresholdListener& listener)
    : Threshold(KIV_THRESHOLD_TYPE_SINGLE_EDGE, variableOf(attr), listener)
    , _value(attr.first_value)
    , _falling(attr.second_value > attr.first_value)
{
}

std::uint64_t ThresholdSingleEdge::evaluate(const ThresholdSamples& samples, bool& triggered) const
{
    const std::uint64_t value = _value;
    // Reaching the value counts as a crossing: rising with value 100, a sample of exactly 100
    // triggers.
    const bool crossed = _falling ? anySample(samples, [value](std::uint64_t s) { return s <= value; })
                                  : anySample(samples, [value](std::uint64_t s) { return s >= value; });
    return crossed ? extreme(samples, _falling, triggered) : clearedValue(samples, triggered);
}

bool ThresholdSingleEdge::hasSameValues(const kiv_threshold_attr& attr) const
{
    // create refuses equal values, so for any record it accepted, first <= second matches the
    // constructor's second > first.
    return attr.first_value == _value && (attr.first_value <= attr.second_value) == _falling;
}

bool ThresholdSingleEdge::fillYangConfig(zth::ThresholdConfigGrouping& config) const
{
    // The base fills in the variable first, so when setThresholdType refuses the case, false
    // returns with only the variable set.
    Threshold::fillYangConfig(config);
    Type::SingleEdge edge;
    edge.setThresholdVal(_value);
    edge.setDirection(_falling ? Type::SingleEdge::SingleEdge1Enum::Falling : Type::SingleEdge::SingleEdge1Enum::Rising);
    Type type;
    if (!type.setThresholdType(Type::ThresholdTypeEnum::SingleEdge, Type::ThresholdTypeUnion(edge)))
        return false;
    config.setThresholdType(type);
    return true;
}

ThresholdRange::ThresholdRange(const kiv_threshold_attr& attr, ThresholdListener& listener)
    : Threshold(KIV_THRESHOLD_TYPE_RANGE, variableOf(attr), listener)
    , _low(attr.first_value)
    , _high(attr.second_value)
{
}

std::uint64_t ThresholdRange::evaluate(const ThresholdSamples& samples, bool& triggered) const
{
    // worst stays -1 while every sample lies inside [low, high], bounds included.
    int worst = -1;
    std::uint64_t worstDistance = 0;
    for (int i = 0; i < samples.size(); ++i) {
        const std::uint64_t s = samples[i];
        // This is the distance from the nearer bound, and 0 inside. Example: low 10, high 20 and
        // samples {5, 27, 12} give distances 5, 7 and 0, so 27 is reported. On equal distances the
        // earlier sample wins through the strict comparison below.
        const std::uint64_t distance = s < _low ? _low - s : s > _high ? s - _high : 0;
        if (distance > worstDistance) {
            worst = i;
            worstDistance = distance;
        }
    }
    if (worst < 0)
        return clearedValue(samples, triggered);
    triggered = true;
    return samples[worst];
}

bool ThresholdRange::hasSameValues(const kiv_threshold_attr& attr) const
{
    return attr.first_value == _low && attr.second_value == _high;
}

bool ThresholdRange::fillYangConfig(zth::ThresholdConfigGrouping& config) const
{
    Threshold::fillYangConfig(config);
    Type::Range range;
    range.setLowVal(_low);
    range.setHighVal(_high);
    Type type;
    if (!type.setThresholdType(Type::ThresholdTypeEnum::Range, Type::ThresholdTypeUnion(range)))
        return false;
    config.setThresholdType(type);
    return true;
}

ThresholdHysteresis::ThresholdHysteresis(const kiv_threshold_attr& attr, ThresholdListener& listener)
    : Threshold(KIV_THRESHOLD_TYPE_HYSTERESIS, variableOf(attr), listener)
    , _trigger(attr.first_value)
    , _clearing(attr.second_value)
{
}

std::uint64_t ThresholdHysteresis::evaluate(const ThresholdSamples& samples, bool& triggered) const
{
    // create refuses equal values, so this means trigger < clearing: the trigger lies below the
    // clearing value and samples fall to it.
    const bool falling = !(_trigger > _clearing);
    bool crossed;
    // triggered still holds the state from the previous report, and the rule applied depends on
    // it.
    if (!triggered) {
        const std::uint64_t at = _trigger;
        crossed = falling ? anySample(samples, [at](std::uint64_t s) { return s <= at; })
                          : anySample(samples, [at](std::uint64_t s) { return s >= at; });
    } else {
        // Staying triggered needs one sample still beyond the clearing value.
        const std::uint64_t at = _clearing;
        // The comparison is strict, so a sample equal to the clearing value clears. Example,
        // rising with trigger 80 and clearing 60: once triggered, {70} stays triggered and reports
        // 70, while {60} clears and reports 60.
        crossed = falling ? anySample(samples, [at](std::uint64_t s) { return s < at; })
                          : anySample(samples, [at](std::uint64_t s) { return s > at; });
    }
    // While the threshold stays triggered, extreme reports the sample farthest in the triggering
    // direction.
    return crossed ? extreme(samples, falling, triggered) : clearedValue(samples, triggered);
}

bool ThresholdHysteresis::hasSameValues(const kiv_threshold_attr& attr) const
{
    return attr.first_value == _trigger && attr.second_value == _clearing;
}

bool ThresholdHysteresis::fillYangConfig(zth::ThresholdConfigGrouping& config) const
{
    Threshold::fillYangConfig(config);
    Type::Hysteresis hysteresis;
    hysteresis.setThresholdVal(_trigger);
    hysteresis.setClearingVal(_clearing);
    Type type;
    if (!type.setThresholdType(Type::ThresholdTypeEnum::Hysteresis, Type::ThresholdTypeUnion(hysteresis)))
        return false;
    config.setThresholdType(type);
    return true;
}

} // namespace kiv
