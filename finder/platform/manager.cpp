/*
 * Hands out managers that record each enumerator signal in their registry, in place of a host.
 * Tests read and clear those records, or switch the registry to answer no manager.
 */
#include "finder/platform/manager.hpp"

namespace fp {

class RecordingManager final : public Manager {
  public:
    RecordingManager(ManagerRegistry& registry, std::string domain)
        : registry_(registry), domain_(std::move(domain)) {}

    void signalEnumerator(const ItemIdentifier& container,
                          std::function<void(const std::optional<Error>&)> completion) override {
        // The signal is recorded before the completion runs, so a completion that reads the
        // registry already sees it; success is always reported.
        registry_.record(EnumeratorSignal{domain_, container});
        if (completion) completion(std::nullopt);
    }

  private:
    ManagerRegistry& registry_;
    std::string domain_;
};

std::shared_ptr<Manager> ManagerRegistry::managerForDomain(const Domain& domain) {
    {
        std::lock_guard lock(mutex_);
        // The lock covers only the flag. Each call makes a new manager holding a reference to this
        // registry, which must outlive it.
        if (answersNone_) return nullptr;
    }
    return std::make_shared<RecordingManager>(*this, domain.identifier);
}

void ManagerRegistry::setAnswersNone(bool none) {
    std::lock_guard lock(mutex_);
    answersNone_ = none;
}

std::vector<EnumeratorSignal> ManagerRegistry::signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

void ManagerRegistry::clearSignals() {
    std::lock_guard lock(mutex_);
    signals_.clear();
}

void ManagerRegistry::record(EnumeratorSignal signal) {
    std::lock_guard lock(mutex_);
    signals_.push_back(std::move(signal));
}

}  // namespace fp
