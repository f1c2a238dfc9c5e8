#pragma once

#include "core/ManagementFunction.h"

#include <memory>
#include <vector>

namespace kiv {

// The management functions by operation and common name. The helpers fill it while the
// management service builds them; requests then take the first function of their operation
// whose common name matches. Only get and execute functions exist: set, create and delete
// requests are answered with the no-implementation codes.
class ManagementRegistry {
public:
    ManagementRegistry() = default;
    ~ManagementRegistry();
    ManagementRegistry(const ManagementRegistry&) = delete;
    ManagementRegistry& operator=(const ManagementRegistry&) = delete;

    // The function's result; without a function of the operation KIV_ERR_MGMT_BAD_METHOD when a
    // function of another operation serves the name, else KIV_ERR_SERVICE_UNAVAILABLE.
    kiv_err_t get(ClientSessionInfo& station, const CommonName& name, QDataStream& answer);
    kiv_err_t set(ClientSessionInfo& station, const CommonName& name, QDataStream& request);
    kiv_err_t create(ClientSessionInfo& station, const CommonName& name, QDataStream& request, CommonName& created);
    kiv_err_t destroy(ClientSessionInfo& station, const CommonName& name);
    kiv_err_t execute(ClientSessionInfo& station, const CommonName& name, QDataStream& request, QDataStream& answer);

    // The first function of the list, in registration order, that matches the name.
    template <class F>
    static F* findFunction(const std::vector<std::unique_ptr<F>>& list, const CommonName& name)
    {
        for (const std::unique_ptr<F>& function : list) {
            if (function->matches(name))
                return function.get();
        }
        return nullptr;
    }
    bool hasAnyFunction(const CommonName& name) const;

    // Appends the function. One that an earlier function of the list would take the requests of
    // is a programming error: fatal.
    void addGetFunction(std::unique_ptr<ManagementGetFunction> function);
    void addExecuteFunction(std::unique_ptr<ManagementExecuteFunction> function);

    // A get served by the helper's member (station, common name, T& output).
    template <class Obj, class Helper, class T>
    void registerGet(const QString& commonName, CommonName::MatchType matchType, Obj* helper,
                     kiv_err_t (Helper::*member)(ClientSessionInfo&, const CommonName&, T&))
    {
        addGetFunction(std::make_unique<ManagementOutFunctionT<Helper, T>>(commonName, matchType,
                                                                           static_cast<Helper*>(helper), member));
    }
    // An RPC served by the helper's member (station, common name, const In& input).
    template <class Obj, class Helper, class In>
    void registerExecute(const QString& commonName, CommonName::MatchType matchType, Obj* helper,
                         kiv_err_t (Helper::*member)(ClientSessionInfo&, const CommonName&, const In&))
    {
        addExecuteFunction(std::make_unique<ManagementExecuteInFunctionT<Helper, In>>(
            commonName, matchType, static_cast<Helper*>(helper), member));
    }
    // An RPC served by the helper's member (station, common name, const In& input, Out& output).
    template <class Obj, class Helper, class In, class Out>
    void registerExecute(const QString& commonName, CommonName::MatchType matchType, Obj* helper,
                         kiv_err_t (Helper::*member)(ClientSessionInfo&, const CommonName&, const In&, Out&))
    {
        addExecuteFunction(std::make_unique<ManagementExecuteInOutFunctionT<Helper, In, Out>>(
            commonName, matchType, static_cast<Helper*>(helper), member));
    }

private:
    kiv_err_t notFound(const char* operation, const CommonName& name) const;
    template <class F>
    void add(std::vector<std::unique_ptr<F>>& list, std::unique_ptr<F> function, const char* operation);

    std::vector<std::unique_ptr<ManagementGetFunction>> _get;
    std::vector<std::unique_ptr<ManagementExecuteFunction>> _execute;
};

} // namespace kiv
