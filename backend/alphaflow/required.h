#pragma once
// A member of an options struct that a caller must give: it has no default, so a
// designated initialiser that leaves it out does not compile, and the compiler's message
// names the member. null stays a value and is given explicitly where it is meant.
#include <concepts>
#include <utility>

namespace tsy::alphaflow {

template <class T>
class Required {
public:
    template <class U>
        requires std::constructible_from<T, U&&>
    Required(U&& value) : value_(std::forward<U>(value)) {}

    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }
    const T& get() const { return value_; }

private:
    T value_;
};

}  // namespace tsy::alphaflow
