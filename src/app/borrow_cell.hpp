// A value that one caller at a time may use, on one thread. The toolkit can
// call the application again from a nested run loop (a modal dialog opened
// inside a click keeps the blink timer running), so the explorer's callbacks
// take the state through this cell instead of assuming they own it.
#pragma once

#include <optional>
#include <utility>

namespace korvel {

template <class T>
class BorrowCell {
  public:
    template <class... Args>
    explicit BorrowCell(Args&&... args) : value_(std::forward<Args>(args)...) {}
    BorrowCell(const BorrowCell&) = delete;
    BorrowCell& operator=(const BorrowCell&) = delete;

    // The value for as long as the borrow lives; the cell is in use until then.
    class Borrow {
      public:
        Borrow(Borrow&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        Borrow& operator=(Borrow&&) = delete;
        ~Borrow() {
            if (cell_) cell_->in_use_ = false;
        }
        T& operator*() const { return cell_->value_; }
        T* operator->() const { return &cell_->value_; }

      private:
        friend class BorrowCell;
        explicit Borrow(BorrowCell* cell) : cell_(cell) { cell_->in_use_ = true; }
        BorrowCell* cell_;
    };

    // None while another borrow is alive.
    std::optional<Borrow> try_borrow() {
        if (in_use_) return std::nullopt;
        return Borrow(this);
    }
    bool in_use() const { return in_use_; }
    // The value even while a borrow is alive, for the one caller that ends
    // the process before the borrower resumes: the borrower waits in a
    // nested run loop and is abandoned where it waits.
    T& take_over() { return value_; }

  private:
    T value_;
    bool in_use_ = false;
};

}  // namespace korvel
