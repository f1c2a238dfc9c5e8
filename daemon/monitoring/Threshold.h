#pragma once

#include "core/Handle.h"

#include "yang/ZephlaneThresholds.h"
#include "kiv.h"

#include <QString>
#include <QVarLengthArray>

#include <cstdint>
#include <memory>

namespace kiv {

class ClientSessionInfo;
class Monitor;
class Threshold;

// The samples of one variable in one report: one value, or one per RTP source.
using ThresholdSamples = QVarLengthArray<std::uint64_t, 4>;

// Told when a threshold changes state, with the sample that made it change.
class ThresholdListener {
public:
    virtual ~ThresholdListener() = default;
    virtual void thresholdTriggered(Threshold& threshold, std::uint64_t value) = 0;
    virtual void thresholdCleared(Threshold& threshold, std::uint64_t value) = 0;
};

// One statistics variable of one monitor, watched for a crossing: triggered or cleared, decided
// after each report of the monitor by the rule of its kind.
class Threshold {
public:
    // A new threshold of the record's kind, or null (logged) for a bad variable, kind or values.
    static std::unique_ptr<Threshold> create(const kiv_threshold_attr& attr, ThresholdListener& listener);
    // As create, then owned by the client: a fresh handle, the monitor, the owner's id and flag.
    static std::unique_ptr<Threshold> createForClient(ClientSessionInfo& client, Handle monitor,
                                                      const kiv_threshold_attr& attr, ThresholdListener& listener);
    virtual ~Threshold() = default;

    // Reads the variable's samples from a report and applies the rule; false (logged, state
    // unchanged) when they cannot be read.
    bool checkReport(const kiv_vm_statistics& report);
    // The variable and the kind's case of the threshold-type choice.
    virtual bool fillYangConfig(zth::ThresholdConfigGrouping& config) const;
    // Same kind, variable and values: a duplicate.
    bool isSameAs(const kiv_threshold_attr& attr) const;

    const QString& getVariable() const { return _variable; }
    Handle getHandle() const { return _handle; }
    Handle getMonitorHandle() const { return _monitor; }
    quint32 getOwner() const { return _owner; }
    bool isExternalOwner() const { return _externalOwner; }
    bool isTriggered() const { return _triggered; }
    kiv_threshold_type getThresholdType() const { return _type; }
    // The watched monitor in its owner's monitor table, or null.
    Monitor* getMonitor() const;

protected:
    Threshold(kiv_threshold_type type, const QString& variable, ThresholdListener& listener);
    // The sample to report; sets the triggered flag.
    virtual std::uint64_t evaluate(const ThresholdSamples& samples, bool& triggered) const = 0;
    virtual bool hasSameValues(const kiv_threshold_attr& attr) const = 0;

private:
    kiv_threshold_type _type;
    QString _variable;
    bool _everySsrc;
    ThresholdListener& _listener;
    Handle _handle = 0;
    Handle _monitor = 0;
    quint32 _owner = 0;
    bool _externalOwner = false;
    bool _triggered = false;
};

// Triggered while a sample reaches the value: from below when rising, from above when falling.
class ThresholdSingleEdge : public Threshold {
public:
    ThresholdSingleEdge(const kiv_threshold_attr& attr, ThresholdListener& listener);
    bool fillYangConfig(zth::ThresholdConfigGrouping& config) const override;

protected:
    std::uint64_t evaluate(const ThresholdSamples& samples, bool& triggered) const override;
    bool hasSameValues(const kiv_threshold_attr& attr) const override;

private:
    std::uint64_t _value;
    bool _falling;
};

// Triggered while a sample lies outside [low, high].
class ThresholdRange : public Threshold {
public:
    ThresholdRange(const kiv_threshold_attr& attr, ThresholdListener& listener);
    bool fillYangConfig(zth::ThresholdConfigGrouping& config) const override;

protected:
    std::uint64_t evaluate(const ThresholdSamples& samples, bool& triggered) const override;
    bool hasSameValues(const kiv_threshold_attr& attr) const override;

private:
    std::uint64_t _low;
    std::uint64_t _high;
};

// Triggered on reaching the trigger value, cleared only on reaching the clearing value.
class ThresholdHysteresis : public Threshold {
public:
    ThresholdHysteresis(const kiv_threshold_attr& attr, ThresholdListener& listener);
    bool fillYangConfig(zth::ThresholdConfigGrouping& config) const override;

protected:
    std::uint64_t evaluate(const ThresholdSamples& samples, bool& triggered) const override;
    bool hasSameValues(const kiv_threshold_attr& attr) const override;

private:
    std::uint64_t _trigger;
    std::uint64_t _clearing;
};

} // namespace kiv
