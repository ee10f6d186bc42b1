// The host's side of a domain: the domain itself and the manager through
// which an extension asks the host to enumerate a container again.
//
// On this platform nobody else answers that call, so the registry is ours:
// it answers a manager for every domain (or none, when told to) and keeps a
// record of every signal, which is what a test or a diagnostic reads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "finder/platform/error.hpp"
#include "finder/platform/types.hpp"

namespace fp {

// One file-provider domain; for Korvel one phone.
struct Domain {
    std::string identifier;   // the phone's serial
    std::string displayName;  // the phone's name
};

struct EnumeratorSignal {
    std::string domain;  // the domain's identifier
    ItemIdentifier container;
    bool operator==(const EnumeratorSignal&) const = default;
};

class Manager {
  public:
    virtual ~Manager() = default;
    // Asks the host to enumerate `container` again. The completion runs once,
    // on any thread, with the host's error if it refused.
    virtual void signalEnumerator(const ItemIdentifier& container,
                                  std::function<void(const std::optional<Error>&)> completion) = 0;
};

class ManagerRegistry {
  public:
    // The manager of `domain`, or none when the host knows no such domain
    // (or was told to answer none).
    std::shared_ptr<Manager> managerForDomain(const Domain& domain);

    void setAnswersNone(bool none);
    std::vector<EnumeratorSignal> signals() const;
    void clearSignals();

  private:
    friend class RecordingManager;
    void record(EnumeratorSignal signal);

    mutable std::mutex mutex_;
    bool answersNone_ = false;
    std::vector<EnumeratorSignal> signals_;
};

}  // namespace fp
