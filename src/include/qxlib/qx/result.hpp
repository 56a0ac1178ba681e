// SPDX-License-Identifier: MIT
// The vocabulary of the C++ layer: results that carry a value or a qx_error,
// and the text arguments of every call.
#ifndef QXLIB_QX_RESULT_HPP
#define QXLIB_QX_RESULT_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qxapi.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qx
{

// ---- Results ---------------------------------------------------------------

// The error side of a result: a qx_error other than QX_OK.
struct failure {
    qx_error code;
};

// Either a T or a qx_error; never both. error() is QX_OK when it holds a
// value. value(), * and -> on an error are a programming error and abort.
// Mind result<bool>: its operator bool says whether the call succeeded,
// not what the field holds.
template <class T> class [[nodiscard]] result
{
  public:
    using value_type = T;

    // A success holding v, or the failure f.
    result(const T &v) : value_(v) {}
    result(T &&v) : value_(std::move(v)) {}
    result(failure f) noexcept : error_(f.code) {}

    // Whether the call succeeded (and a value is held).
    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    // QX_OK with a value, else the call's code.
    qx_error error() const noexcept { return error_; }
    // qx_error_string(error()).
    const char *message() const noexcept { return qx_error_string(error_); }

    // The value; aborts on an error.
    T &value() &
    {
        check();
        return *value_;
    }
    const T &value() const &
    {
        check();
        return *value_;
    }
    T &&value() &&
    {
        check();
        return std::move(*value_);
    }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    // The value, or fallback converted to T on an error.
    template <class U> T value_or(U &&fallback) const &
    {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U> T value_or(U &&fallback) &&
    {
        return value_ ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    void check() const noexcept
    {
        if (!value_)
            std::abort();
    }

    std::optional<T> value_;
    qx_error error_ = QX_OK;
};

// The result of a call that returns nothing but its code.
template <> class [[nodiscard]] result<void>
{
  public:
    using value_type = void;

    // A success, or the failure f.
    result() noexcept = default;
    result(failure f) noexcept : error_(f.code) {}

    // Whether the call succeeded.
    bool has_value() const noexcept { return error_ == QX_OK; }
    explicit operator bool() const noexcept { return has_value(); }
    // QX_OK, or the call's code; message() is its text.
    qx_error error() const noexcept { return error_; }
    const char *message() const noexcept { return qx_error_string(error_); }
    // Aborts on an error, like result<T>::value().
    void value() const noexcept
    {
        if (error_ != QX_OK)
            std::abort();
    }

  private:
    qx_error error_ = QX_OK;
};

// ---- Text arguments --------------------------------------------------------

// A table, field or text argument: a C string or a std::string (used in
// place), or a std::string_view (copied, to get its terminator). A null
// pointer stays null, so the C API's checks see what the caller passed.
class zstring
{
  public:
    zstring(const char *s) noexcept : p_(s) {}
    zstring(const std::string &s) noexcept : p_(s.c_str()) {}
    zstring(std::string_view s) : own_(s), p_(own_.c_str()) {}
    zstring(const zstring &) = delete;
    zstring &operator=(const zstring &) = delete;

    // The terminated text, or null.
    const char *c_str() const noexcept { return p_; }
    bool null() const noexcept { return p_ == nullptr; }

  private:
    std::string own_;
    const char *p_;
};

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
