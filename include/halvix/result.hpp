/* libhalvix — errors as values in the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/result.hpp
 * @brief Errors as values: halvix::Error and halvix::Result.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_RESULT
#define HALVIX_HPP_RESULT

#include <halvix/config.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/* ---- Errors ------------------------------------------------------------- */

/**
 * @brief An owned GError, or none.
 *
 * Move-only; frees its GError on destruction. An empty Error reads as
 * domain 0, code 0 and an empty message.
 */
class Error {
 public:
  /** No error. */
  Error () noexcept = default;
  /** Takes ownership of a GError.
   * @param error the error to own; may be null for none */
  explicit Error (GError *error) noexcept : error_ (error) {}
  /** A new error with a literal message.
   * @param domain the error domain
   * @param code the error code
   * @param message the message, copied */
  Error (GQuark domain, int code, const char *message)
      : error_ (g_error_new_literal (domain, code, message))
  {
  }
  /** A new error with a printf-style message.
   * @param domain the error domain
   * @param code the error code
   * @param format a printf format, followed by its arguments
   * @return the new error */
  G_GNUC_PRINTF (3, 4) static Error format (GQuark domain, int code, const char *format, ...)
  {
    va_list args;
    va_start (args, format);
    Error error (g_error_new_valist (domain, code, format, args));
    va_end (args);
    return error;
  }
  ~Error () { reset (); }
  /** Takes the error of @p other, which is left empty.
   * @param other the error to move from */
  Error (Error &&other) noexcept : error_ (other.release ()) {}
  /** Frees the error held and takes the one of @p other.
   * @param other the error to move from
   * @return this error */
  Error &operator= (Error &&other) noexcept
  {
    if (this != &other)
      {
        reset ();
        error_ = other.release ();
      }
    return *this;
  }
  Error (const Error &) = delete;
  Error &operator= (const Error &) = delete;
  /** @return a separate copy (g_error_copy()), empty when this one is */
  Error copy () const { return Error (error_ != nullptr ? g_error_copy (error_) : nullptr); }

  /** @return true when an error is held */
  explicit operator bool () const noexcept { return error_ != nullptr; }
  /** @return the error's domain, 0 when empty */
  GQuark domain () const noexcept { return error_ != nullptr ? error_->domain : 0; }
  /** @return the error's code, 0 when empty */
  int code () const noexcept { return error_ != nullptr ? error_->code : 0; }
  /** @return the message, "" when empty; valid while this Error holds it */
  const char *message () const noexcept { return error_ != nullptr ? error_->message : ""; }
  /** g_error_matches().
   * @param domain the domain to compare with
   * @param code the code to compare with
   * @return true when an error of that domain and code is held */
  bool matches (GQuark domain, int code) const noexcept
  {
    return g_error_matches (error_, domain, code) != FALSE;
  }
  /** @return the GError, still owned by this object, or null */
  const GError *get () const noexcept { return error_; }
  /** Gives up ownership.
   * @return the GError, now the caller's, or null */
  GError *release () noexcept { return std::exchange (error_, nullptr); }
  /** Frees the error held, if any. */
  void reset () noexcept
  {
    if (error_ != nullptr)
      g_error_free (std::exchange (error_, nullptr));
  }

 private:
  GError *error_ = nullptr;
};

/// @cond HALVIX_INTERNAL
namespace detail {
template <class... T> inline constexpr bool dependent_false = false;

[[noreturn]] inline void
no_value (const Error &error) noexcept
{
  g_error ("halvix::Result: read the value of a failed result: %s", error.message ());
}
}  // namespace detail
/// @endcond

/**
 * @brief A value of type @p T or an Error.
 *
 * Reading the value of a failed result aborts with g_error(), as GLib does
 * with other programming errors. Converts to std::expected<T, Error>
 * where the standard library has it.
 */
template <class T> class [[nodiscard]] Result {
 public:
  /** A result holding a copy of @p value.
   * @param value the value */
  Result (const T &value) : value_ (value), has_ (true) {}
  /** A result holding @p value.
   * @param value the value, moved from */
  Result (T &&value) : value_ (std::move (value)), has_ (true) {}
  /** A failed result.
   * @param error its error */
  Result (Error error) noexcept : error_ (std::move (error)) {}
  /** Takes the value or the error of @p other.
   * @param other the result to move from */
  Result (Result &&other) noexcept (std::is_nothrow_move_constructible_v<T>)
      : has_ (other.has_), error_ (std::move (other.error_))
  {
    if (has_)
      ::new (static_cast<void *> (&value_)) T (std::move (other.value_));
  }
  /** Replaces the value or the error by those of @p other.
   * @param other the result to move from
   * @return this result */
  Result &operator= (Result &&other) noexcept (std::is_nothrow_move_constructible_v<T>)
  {
    if (this != &other)
      {
        clear ();
        if (other.has_)
          {
            ::new (static_cast<void *> (&value_)) T (std::move (other.value_));
            has_ = true;
          }
        error_ = std::move (other.error_);
      }
    return *this;
  }
  ~Result () { clear (); }

  /** @return true when the result holds a value */
  bool has_value () const noexcept { return has_; }
  /** @return true when the result holds a value */
  explicit operator bool () const noexcept { return has_value (); }

  /** @return the value (aborts when there is none) */
  T &operator* () & noexcept { return value (); }
  /** @return the value (aborts when there is none) */
  const T &operator* () const & noexcept { return value (); }
  /** @return the value, to move from (aborts when there is none) */
  T &&operator* () && noexcept { return std::move (value ()); }
  /** @return a pointer to the value (aborts when there is none) */
  T *operator-> () noexcept { return &value (); }
  /** @return a pointer to the value (aborts when there is none) */
  const T *operator-> () const noexcept { return &value (); }
  /** @return the value (aborts when there is none) */
  T &value () & noexcept
  {
    if (!has_)
      detail::no_value (error_);
    return value_;
  }
  /** @return the value (aborts when there is none) */
  const T &value () const & noexcept
  {
    if (!has_)
      detail::no_value (error_);
    return value_;
  }
  /** @return the value, to move from (aborts when there is none) */
  T &&value () && noexcept { return std::move (value ()); }
  /** @param fallback what to return without a value
   * @return a copy of the value, or @p fallback */
  template <class U> T value_or (U &&fallback) const &
  {
    return has_ ? value_ : static_cast<T> (std::forward<U> (fallback));
  }
  /** @return the error; empty when the result has a value */
  const Error &error () const noexcept { return error_; }
  /** @return the error, moved out of the result */
  Error take_error () noexcept { return std::move (error_); }

#if defined(HALVIX_HPP_HAS_EXPECTED)
  /** @return the result as a std::expected, moved */
  std::expected<T, Error> to_expected () &&
  {
    if (has_)
      return std::move (value_);
    return std::unexpected (std::move (error_));
  }
  /** @return the result as a std::expected, moved */
  operator std::expected<T, Error> () && { return std::move (*this).to_expected (); }
#endif

 private:
  /* A union rather than std::optional, which costs every plugin's build
   * more to read and to instantiate. */
  void clear () noexcept
  {
    if (has_)
      value_.~T ();
    has_ = false;
  }
  union {
    T value_;
  };
  bool  has_ = false;
  Error error_;
};

/** @brief Success or an Error. */
template <> class [[nodiscard]] Result<void> {
 public:
  /** Success. */
  Result () noexcept = default;
  /** A failure.
   * @param error its error */
  Result (Error error) noexcept : error_ (std::move (error)), failed_ (true) {}

  /** @return true on success */
  bool has_value () const noexcept { return !failed_; }
  /** @return true on success */
  explicit operator bool () const noexcept { return !failed_; }
  /** @return the error; empty on success */
  const Error &error () const noexcept { return error_; }
  /** @return the error, moved out of the result */
  Error take_error () noexcept { return std::move (error_); }

#if defined(HALVIX_HPP_HAS_EXPECTED)
  /** @return the result as a std::expected, moved */
  std::expected<void, Error> to_expected () &&
  {
    if (!failed_)
      return {};
    return std::unexpected (std::move (error_));
  }
  /** @return the result as a std::expected, moved */
  operator std::expected<void, Error> () && { return std::move (*this).to_expected (); }
#endif

 private:
  Error error_;
  bool  failed_ = false;
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_RESULT */
