#pragma once

// A value or an error text, shaped like std::expected (GCC 12 has none under C++20).

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vnk {

// The failure side of a result: a text for the diagnostic lines.
struct error {
    std::string text;
};

template <class T, class E = error>
class result {
public:
    using value_type = T;
    using error_type = E;

    result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    result(E err) : m_v(std::in_place_index<1>, std::move(err)) {}

    bool has_value() const noexcept { return m_v.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(m_v); }
    const E& error() const& { return std::get<1>(m_v); }
    E&& error() && { return std::get<1>(std::move(m_v)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> m_v;
};

template <class E>
class result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    result() = default;
    result(E err) : m_err(std::move(err)), m_ok(false) {}

    bool has_value() const noexcept { return m_ok; }
    explicit operator bool() const noexcept { return m_ok; }
    void value() const {}

    E& error() & { return m_err; }
    const E& error() const& { return m_err; }
    E&& error() && { return std::move(m_err); }

private:
    E m_err{};
    bool m_ok = true;
};

inline error make_error(std::string text) { return error{std::move(text)}; }

}  // namespace vnk

// Evaluates a result; on failure returns its error from the enclosing function,
// otherwise yields the value. GCC and clang statement expressions.
#define VNK_TRY(expr)                                     \
    ({                                                    \
        auto vnk_try_r_ = (expr);                         \
        if (!vnk_try_r_) return std::move(vnk_try_r_).error(); \
        std::move(vnk_try_r_).value();                    \
    })
