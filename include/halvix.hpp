/* libhalvix — the C++ API for plugin authors: header-only, over halvix.h.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix.hpp
 * @brief Header-only C++17 layer over the C ABI of halvix.h.
 *
 * RAII owners of the C records (halvix::Plugin, halvix::DbusPlugin), slots
 * as lambdas stored without allocation, typed event dispatch on
 * stack-allocated value lists, several typed signal routes per plugin,
 * typed property-change routes, typed blocking and asynchronous calls,
 * errors as values (halvix::Error, halvix::Result) and GVariant
 * conversions for the common D-Bus types.
 *
 * The layer adds no symbol to libhalvix and uses nothing from it that
 * halvix.h does not declare. It throws nothing, needs no RTTI, starts no
 * thread and opens no bus connection of its own. Everything is inline, in
 * a namespace versioned by the header's major and minor version
 * (halvix::v0_1 for 0.1), so that two plugins built against different
 * versions of this header can share one host process; build plugins with
 * -fvisibility=hidden all the same.
 *
 * Threads and main contexts are those of halvix.h: every handler runs in
 * the plugin's main context, the thread-default main context of the
 * thread that made the first watch(). Calls made from any other main
 * context are refused.
 *
 * Exceptions: every function that C calls is noexcept. In a build with
 * exceptions an exception escaping a handler is caught, reported once
 * with a critical in the "halvix" log domain and dropped; the plugin keeps
 * working. Do not destroy a plugin from inside one of its own handlers.
 */
#ifndef HALVIX_HPP
#define HALVIX_HPP

#include <halvix.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__has_include)
#if __has_include(<version>)
#include <version>
#endif
#endif
#if defined(__cpp_lib_expected)
#if __cpp_lib_expected >= 202202L
#include <expected>
#define HALVIX_HPP_HAS_EXPECTED 1
#endif
#endif

#if __cplusplus < 201703L
#error "halvix.hpp needs C++17 or later"
#endif

/// @cond HALVIX_INTERNAL
#define HALVIX_HPP_NS_JOIN2(major, minor) v##major##_##minor
#define HALVIX_HPP_NS_JOIN(major, minor) HALVIX_HPP_NS_JOIN2 (major, minor)
/// @endcond
/** The versioned inline namespace of this header: v<major>_<minor>. */
#define HALVIX_HPP_NAMESPACE HALVIX_HPP_NS_JOIN (HALVIX_MAJOR_VERSION, HALVIX_MINOR_VERSION)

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

/* ---- D-Bus values ------------------------------------------------------- */

/** @brief An object path, owned ('o'). */
struct ObjectPath {
  std::string value; ///< the path
  /** @return the path as a C string */
  const char *c_str () const noexcept { return value.c_str (); }
  /** @param other another path @return true when both are equal */
  bool operator== (const ObjectPath &other) const { return value == other.value; }
  /** @param other another path @return true when they differ */
  bool operator!= (const ObjectPath &other) const { return value != other.value; }
  /** @param other another path @return true when this one sorts first */
  bool operator< (const ObjectPath &other) const { return value < other.value; }
};
/** @brief A type signature, owned ('g'). */
struct Signature {
  std::string value; ///< the signature
  /** @return the signature as a C string */
  const char *c_str () const noexcept { return value.c_str (); }
  /** @param other another signature @return true when both are equal */
  bool operator== (const Signature &other) const { return value == other.value; }
  /** @param other another signature @return true when they differ */
  bool operator!= (const Signature &other) const { return value != other.value; }
  /** @param other another signature @return true when this one sorts first */
  bool operator< (const Signature &other) const { return value < other.value; }
};
/** @brief An object path borrowed for a handler's call ('o'). */
struct ObjectPathView {
  const char *value; ///< the path, borrowed
};
/** @brief A signature borrowed for a handler's call ('g'). */
struct SignatureView {
  const char *value; ///< the signature, borrowed
};

/** @brief A byte array borrowed for a handler's call ('ay'). */
struct Bytes {
  const std::uint8_t *data = nullptr; ///< the first byte, borrowed
  std::size_t         size = 0;       ///< the number of bytes
  /** @return the first byte */
  const std::uint8_t *begin () const noexcept { return data; }
  /** @return one past the last byte */
  const std::uint8_t *end () const noexcept { return data + size; }
};

/** @brief A string array borrowed for a handler's call ('as'). */
class StrvView {
 public:
  /** An empty array. */
  StrvView () noexcept = default;
  /** A view of @p size strings.
   * @param strv the strings, borrowed
   * @param size their number */
  explicit StrvView (const gchar *const *strv, std::size_t size) noexcept
      : strv_ (strv), size_ (size)
  {
  }
  /** @return the number of strings */
  std::size_t size () const noexcept { return size_; }
  /** @return true when there is none */
  bool empty () const noexcept { return size_ == 0; }
  /** @param i an index below size() @return the string at @p i */
  const char *operator[] (std::size_t i) const noexcept { return strv_[i]; }
  /** @return the first string */
  const char *const *begin () const noexcept { return strv_; }
  /** @return one past the last string */
  const char *const *end () const noexcept { return strv_ + size_; }

 private:
  const gchar *const *strv_ = nullptr;
  std::size_t         size_ = 0;
};

class Variant;
class VariantRef;

/// @cond HALVIX_INTERNAL
namespace detail {

/* Signatures and formats as compile-time character packs. */
template <char... C> struct Chars {
  static constexpr char str[sizeof... (C) + 1] = {C..., '\0'};
};
template <class... S> struct Cat;
template <> struct Cat<> {
  using type = Chars<>;
};
template <char... A> struct Cat<Chars<A...>> {
  using type = Chars<A...>;
};
template <char... A, char... B, class... R> struct Cat<Chars<A...>, Chars<B...>, R...> {
  using type = typename Cat<Chars<A..., B...>, R...>::type;
};
template <class... S> using cat_t = typename Cat<S...>::type;

inline Error
type_error (GVariant *value, const char *expected)
{
  return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "Expected a value of type %s, got one of type %s", expected,
                        value != nullptr ? g_variant_get_type_string (value) : "(none)");
}

inline GVariant *
sink (GVariant *value) noexcept
{
  return value != nullptr ? g_variant_ref_sink (value) : nullptr;
}

inline void
drop_floating (GVariant *value) noexcept
{
  if (value != nullptr)
    g_variant_unref (g_variant_ref_sink (value));
}

}  // namespace detail
/// @endcond

/**
 * @brief How a C++ type maps to a D-Bus type.
 *
 * Specialised for bool, std::uint8_t, std::int16_t, std::uint16_t,
 * std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double;
 * const char *, std::string_view and std::string ('s'); ObjectPath,
 * ObjectPathView ('o'); Signature, SignatureView ('g'); Variant,
 * VariantRef ('v'); StrvView ('as'), Bytes ('ay'); std::vector, std::map
 * (with a basic key type) and std::tuple of mapped types. This header does
 * not include \<map\>: a program that uses std::map includes it. Views
 * (const char *, std::string_view, ObjectPathView, SignatureView,
 * StrvView, Bytes, VariantRef) are for handler parameters only: they are
 * borrowed for the call.
 */
template <class T, class = void> struct Traits {
  /// @cond HALVIX_INTERNAL
  static constexpr bool leaf = false;
  /// @endcond
};

/// @cond HALVIX_INTERNAL
namespace detail {

/* A type with a direct g_variant_get() format: the slot is what the format
 * writes, take() turns it into the parameter. */
template <char C, class Slot> struct BasicTraits {
  static constexpr bool leaf = true;
  static constexpr bool borrowed = false;
  static constexpr bool basic = true;
  using sig = Chars<C>;
  using fmt = Chars<C>;
  using slot = Slot;
  static void drop (slot &) noexcept {}
};

/* A type read through a GVariant: the format takes a reference to the
 * value and get() converts it. */
template <class T, class Sig> struct ValueTraits {
  static constexpr bool leaf = true;
  static constexpr bool borrowed = false;
  static constexpr bool basic = false;
  using sig = Sig;
  using fmt = cat_t<Chars<'@'>, Sig>;
  using slot = GVariant *;
  static T take (slot &value) { return Traits<T>::get (value); }
  static void drop (slot &value) noexcept { g_variant_unref (value); }
};

/* std::map, recognised by its member types: <map> is costly to read, and
 * a program that uses a map includes it. */
template <class T, class = void> struct is_map : std::false_type {};
template <class T>
struct is_map<T, std::void_t<typename T::key_type, typename T::mapped_type,
                             typename T::key_compare>> : std::true_type {};

/* Is T mapped, recursively (checked before any Traits member is used, so
 * that an unmapped type gives one diagnostic). */
template <class T, class = void> struct is_mapped : std::bool_constant<Traits<T>::leaf> {};
template <class T, class A> struct is_mapped<std::vector<T, A>> : is_mapped<T> {};
template <class M>
struct is_mapped<M, std::enable_if_t<is_map<M>::value>>
    : std::bool_constant<is_mapped<typename M::key_type>::value &&
                         is_mapped<typename M::mapped_type>::value> {};
template <class... T> struct is_mapped<std::tuple<T...>>
    : std::bool_constant<(is_mapped<T>::value && ...)> {};

template <class T, class = void> struct is_basic : std::false_type {};
template <class T> struct is_basic<T, std::enable_if_t<Traits<T>::leaf>>
    : std::bool_constant<Traits<T>::basic> {};

/* Views are borrowed; a container of views is too. */
template <class T, class = void> struct is_owned : std::bool_constant<!Traits<T>::borrowed> {};
template <class T, class A> struct is_owned<std::vector<T, A>> : is_owned<T> {};
template <class M>
struct is_owned<M, std::enable_if_t<is_map<M>::value>>
    : std::bool_constant<is_owned<typename M::key_type>::value &&
                         is_owned<typename M::mapped_type>::value> {};
template <class... T> struct is_owned<std::tuple<T...>>
    : std::bool_constant<(is_owned<T>::value && ...)> {};

template <class T> using bare_t = std::remove_cv_t<std::remove_reference_t<T>>;

/* Call arguments: string literals and char pointers are strings. */
template <class T> using arg_t =
    std::conditional_t<std::is_same_v<std::decay_t<T>, char *>, const char *, std::decay_t<T>>;

template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};

}  // namespace detail

#define HALVIX_HPP_BASIC(T, C, GLIB, NEW, GET)                                 \
  template <> struct Traits<T> : detail::BasicTraits<C, GLIB> {                \
    static T take (slot &v) noexcept { return static_cast<T> (v); }            \
    static GVariant *make (T v) { return NEW (static_cast<GLIB> (v)); }        \
    static T get (GVariant *v) { return static_cast<T> (GET (v)); }            \
  };
HALVIX_HPP_BASIC (std::uint8_t, 'y', guchar, g_variant_new_byte, g_variant_get_byte)
HALVIX_HPP_BASIC (std::int16_t, 'n', gint16, g_variant_new_int16, g_variant_get_int16)
HALVIX_HPP_BASIC (std::uint16_t, 'q', guint16, g_variant_new_uint16, g_variant_get_uint16)
HALVIX_HPP_BASIC (std::int32_t, 'i', gint32, g_variant_new_int32, g_variant_get_int32)
HALVIX_HPP_BASIC (std::uint32_t, 'u', guint32, g_variant_new_uint32, g_variant_get_uint32)
HALVIX_HPP_BASIC (std::int64_t, 'x', gint64, g_variant_new_int64, g_variant_get_int64)
HALVIX_HPP_BASIC (std::uint64_t, 't', guint64, g_variant_new_uint64, g_variant_get_uint64)
HALVIX_HPP_BASIC (double, 'd', gdouble, g_variant_new_double, g_variant_get_double)
#undef HALVIX_HPP_BASIC

/* bool goes through a gboolean: g_variant_get() writes an int. */
template <> struct Traits<bool> : detail::BasicTraits<'b', gboolean> {
  static bool take (slot &v) noexcept { return v != FALSE; }
  static GVariant *make (bool v) { return g_variant_new_boolean (v ? TRUE : FALSE); }
  static bool get (GVariant *v) { return g_variant_get_boolean (v) != FALSE; }
};

namespace detail {
/* Strings: the format borrows ('&s'); make() refuses what GVariant would
 * refuse with a critical (NULL, invalid UTF-8, a bad path), by returning
 * NULL. */
template <char C> struct StringTraits {
  static constexpr bool leaf = true;
  static constexpr bool basic = true;
  using sig = Chars<C>;
  using fmt = Chars<'&', C>;
  using slot = const gchar *;
  static void drop (slot &) noexcept {}
  static GVariant *make_n (const char *s, std::size_t n)
  {
    if (s == nullptr)
      return nullptr;
    if constexpr (C == 's')
      {
        if (!g_utf8_validate (s, static_cast<gssize> (n), nullptr) ||
            std::memchr (s, 0, n) != nullptr)
          return nullptr;
        return g_variant_new_take_string (g_strndup (s, n));
      }
    else
      {
        gchar *copy = g_strndup (s, n);
        const bool valid = std::strlen (copy) == n &&
                           (C == 'o' ? g_variant_is_object_path (copy)
                                     : g_variant_is_signature (copy));
        GVariant *value = nullptr;
        if (valid)
          value = C == 'o' ? g_variant_new_object_path (copy) : g_variant_new_signature (copy);
        g_free (copy);
        return value;
      }
  }
  static GVariant *make_c (const char *s)
  {
    return s != nullptr ? make_n (s, std::strlen (s)) : nullptr;
  }
};
}  // namespace detail

template <> struct Traits<const char *> : detail::StringTraits<'s'> {
  static constexpr bool borrowed = true;
  static const char *take (slot &v) noexcept { return v; }
  static GVariant *make (const char *v) { return make_c (v); }
};
template <> struct Traits<std::string_view> : detail::StringTraits<'s'> {
  static constexpr bool borrowed = true;
  static std::string_view take (slot &v) noexcept { return v; }
  static GVariant *make (std::string_view v) { return make_n (v.data (), v.size ()); }
};
template <> struct Traits<std::string> : detail::StringTraits<'s'> {
  static constexpr bool borrowed = false;
  static std::string take (slot &v) { return v; }
  static GVariant *make (const std::string &v) { return make_n (v.data (), v.size ()); }
  static std::string get (GVariant *v) { return g_variant_get_string (v, nullptr); }
};
template <> struct Traits<ObjectPath> : detail::StringTraits<'o'> {
  static constexpr bool borrowed = false;
  static ObjectPath take (slot &v) { return {v}; }
  static GVariant *make (const ObjectPath &v) { return make_n (v.value.data (), v.value.size ()); }
  static ObjectPath get (GVariant *v) { return {g_variant_get_string (v, nullptr)}; }
};
template <> struct Traits<Signature> : detail::StringTraits<'g'> {
  static constexpr bool borrowed = false;
  static Signature take (slot &v) { return {v}; }
  static GVariant *make (const Signature &v) { return make_n (v.value.data (), v.value.size ()); }
  static Signature get (GVariant *v) { return {g_variant_get_string (v, nullptr)}; }
};
template <> struct Traits<ObjectPathView> : detail::StringTraits<'o'> {
  static constexpr bool borrowed = true;
  static ObjectPathView take (slot &v) noexcept { return {v}; }
  static GVariant *make (ObjectPathView v) { return make_c (v.value); }
};
template <> struct Traits<SignatureView> : detail::StringTraits<'g'> {
  static constexpr bool borrowed = true;
  static SignatureView take (slot &v) noexcept { return {v}; }
  static GVariant *make (SignatureView v) { return make_c (v.value); }
};

/// @endcond

/* ---- Variants ------------------------------------------------------------ */

/**
 * @brief An owned reference to a GVariant ('v' as a D-Bus type).
 *
 * Copies share the value. As a call argument it is sent boxed in a
 * variant; in a reply it is the unboxed content.
 */
class Variant {
 public:
  /** An empty Variant. */
  Variant () noexcept = default;
  /** Takes a reference to @p value, sinking a floating one.
   * @param value a GVariant, or null
   * @return the owner */
  static Variant ref (GVariant *value) noexcept { return Variant (detail::sink (value)); }
  /** Adopts a full (non-floating) reference.
   * @param value a GVariant whose reference the owner takes over, or null
   * @return the owner */
  static Variant adopt (GVariant *value) noexcept { return Variant (value); }
  /** The D-Bus value of a C++ value of any mapped owned type.
   * @param v the value
   * @return the value, or an empty Variant when it cannot be made (a
   *   string that is not UTF-8 or holds a NUL, a bad path or signature) */
  template <class T> static Variant of (const T &v);

  ~Variant () { reset (); }
  /** Shares the value of @p other.
   * @param other the Variant to copy */
  Variant (const Variant &other) noexcept
      : value_ (other.value_ != nullptr ? g_variant_ref (other.value_) : nullptr)
  {
  }
  /** Takes the value of @p other, which is left empty.
   * @param other the Variant to move from */
  Variant (Variant &&other) noexcept : value_ (std::exchange (other.value_, nullptr)) {}
  /** Replaces the value.
   * @param other the new value
   * @return this Variant */
  Variant &operator= (Variant other) noexcept
  {
    std::swap (value_, other.value_);
    return *this;
  }

  /** @return true unless empty */
  explicit operator bool () const noexcept { return value_ != nullptr; }
  /** @return the GVariant, still owned by this object, or null */
  GVariant *get () const noexcept { return value_; }
  /** @return the type string, "" for an empty Variant */
  const char *type () const noexcept
  {
    return value_ != nullptr ? g_variant_get_type_string (value_) : "";
  }
  /** @return the value as a @p T (an owning type), or G_IO_ERROR_INVALID_DATA
   *   when its type is another */
  template <class T> Result<T> as () const;
  /** Drops the value. */
  void reset () noexcept
  {
    if (value_ != nullptr)
      g_variant_unref (std::exchange (value_, nullptr));
  }

 private:
  explicit Variant (GVariant *value) noexcept : value_ (value) {}
  GVariant *value_ = nullptr;
};

/** @brief A GVariant borrowed for a handler's call ('v'). */
class VariantRef {
 public:
  /** A view of @p value.
   * @param value a GVariant, borrowed */
  explicit VariantRef (GVariant *value) noexcept : value_ (value) {}
  /** @return the GVariant, borrowed */
  GVariant *get () const noexcept { return value_; }
  /** @return the type string */
  const char *type () const noexcept { return g_variant_get_type_string (value_); }
  /** @return the value as a @p T (an owning type), or G_IO_ERROR_INVALID_DATA
   *   when its type is another */
  template <class T> Result<T> as () const;
  /** @return an owned reference, to keep the value past the call */
  Variant keep () const noexcept { return Variant::ref (value_); }

 private:
  GVariant *value_;
};

/// @cond HALVIX_INTERNAL
template <> struct Traits<Variant> : detail::ValueTraits<Variant, detail::Chars<'v'>> {
  static GVariant *make (const Variant &v)
  {
    return v ? g_variant_new_variant (v.get ()) : nullptr;
  }
  static Variant get (GVariant *v) { return Variant::adopt (g_variant_get_variant (v)); }
};
template <> struct Traits<VariantRef> {
  static constexpr bool leaf = true;
  static constexpr bool borrowed = true;
  static constexpr bool basic = false;
  using sig = detail::Chars<'v'>;
  using fmt = detail::Chars<'v'>; /* a new reference to the content */
  using slot = GVariant *;
  static VariantRef take (slot &v) noexcept { return VariantRef (v); }
  static void drop (slot &v) noexcept { g_variant_unref (v); }
  static GVariant *make (VariantRef v) { return g_variant_new_variant (v.get ()); }
};

template <> struct Traits<StrvView> {
  static constexpr bool leaf = true;
  static constexpr bool borrowed = true;
  static constexpr bool basic = false;
  using sig = detail::Chars<'a', 's'>;
  /* One shallow array of pointers into the parameters. */
  using fmt = detail::Chars<'^', 'a', '&', 's'>;
  using slot = const gchar **;
  static StrvView take (slot &v) noexcept
  {
    std::size_t n = 0;
    while (v[n] != nullptr)
      n++;
    return StrvView (v, n);
  }
  static void drop (slot &v) noexcept { g_free (v); }
};

template <> struct Traits<Bytes> {
  static constexpr bool leaf = true;
  static constexpr bool borrowed = true;
  static constexpr bool basic = false;
  using sig = detail::Chars<'a', 'y'>;
  using fmt = detail::Chars<'@', 'a', 'y'>;
  using slot = GVariant *;
  static Bytes take (slot &v) noexcept
  {
    gsize n = 0;
    const void *data = g_variant_get_fixed_array (v, &n, 1);
    return {static_cast<const std::uint8_t *> (data), n};
  }
  static void drop (slot &v) noexcept { g_variant_unref (v); }
  static GVariant *make (Bytes v)
  {
    return g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, v.data, v.size, 1);
  }
};
/// @endcond

/// @cond HALVIX_INTERNAL
template <class T, class A>
struct Traits<std::vector<T, A>>
    : detail::ValueTraits<std::vector<T, A>, detail::cat_t<detail::Chars<'a'>, typename Traits<T>::sig>> {
  static GVariant *make (const std::vector<T, A> &v)
  {
    if constexpr (std::is_same_v<T, std::uint8_t>)
      return g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, v.data (), v.size (), 1);
    else
      {
        GVariantBuilder builder;
        g_variant_builder_init (&builder, G_VARIANT_TYPE (Traits::sig::str));
        for (const T &element : v)
          {
            GVariant *child = Traits<T>::make (element);
            if (child == nullptr)
              {
                g_variant_builder_clear (&builder);
                return nullptr;
              }
            g_variant_builder_add_value (&builder, child);
          }
        return g_variant_builder_end (&builder);
      }
  }
  static std::vector<T, A> get (GVariant *v)
  {
    if constexpr (std::is_same_v<T, std::uint8_t>)
      {
        gsize n = 0;
        const auto *data = static_cast<const std::uint8_t *> (g_variant_get_fixed_array (v, &n, 1));
        return std::vector<T, A> (data, data + n);
      }
    else
      {
        /* Sized once and assigned: no regrowth path to instantiate. */
        std::vector<T, A> result (g_variant_n_children (v));
        for (std::size_t i = 0; i < result.size (); i++)
          {
            GVariant *child = g_variant_get_child_value (v, i);
            result[i] = Traits<T>::get (child);
            g_variant_unref (child);
          }
        return result;
      }
  }
};

template <class M>
struct Traits<M, std::enable_if_t<detail::is_map<M>::value>>
    : detail::ValueTraits<M, detail::cat_t<detail::Chars<'a', '{'>,
                                           typename Traits<typename M::key_type>::sig,
                                           typename Traits<typename M::mapped_type>::sig,
                                           detail::Chars<'}'>>> {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static GVariant *make (const M &m)
  {
    GVariantBuilder builder;
    g_variant_builder_init (&builder, G_VARIANT_TYPE (Traits::sig::str));
    for (const auto &entry : m)
      {
        GVariant *key = Traits<K>::make (entry.first);
        GVariant *value = key != nullptr ? Traits<V>::make (entry.second) : nullptr;
        if (value == nullptr)
          {
            detail::drop_floating (key);
            g_variant_builder_clear (&builder);
            return nullptr;
          }
        g_variant_builder_add_value (&builder, g_variant_new_dict_entry (key, value));
      }
    return g_variant_builder_end (&builder);
  }
  static M get (GVariant *v)
  {
    M result;
    const gsize n = g_variant_n_children (v);
    for (gsize i = 0; i < n; i++)
      {
        GVariant *entry = g_variant_get_child_value (v, i);
        GVariant *key = g_variant_get_child_value (entry, 0);
        GVariant *value = g_variant_get_child_value (entry, 1);
        result.emplace (Traits<K>::get (key), Traits<V>::get (value));
        g_variant_unref (value);
        g_variant_unref (key);
        g_variant_unref (entry);
      }
    return result;
  }
};

namespace detail {
/* Children of a tuple-typed value, made from C++ values; NULL when one of
 * them cannot be made (the others are dropped). */
template <class... T>
GVariant *
make_tuple (const T &...values)
{
  constexpr std::size_t n = sizeof... (T);
  if constexpr (n == 0)
    return g_variant_new_tuple (nullptr, 0);
  else
    {
      GVariant *children[n] = {Traits<arg_t<T>>::make (values)...};
      bool complete = true;
      for (GVariant *child : children)
        complete = complete && child != nullptr;
      if (!complete)
        {
          for (GVariant *child : children)
            drop_floating (child);
          return nullptr;
        }
      return g_variant_new_tuple (children, n);
    }
}

template <class Tuple, std::size_t... I>
Tuple
get_tuple (GVariant *v, std::index_sequence<I...>)
{
  GVariant *children[sizeof... (I) + 1] = {g_variant_get_child_value (v, I)..., nullptr};
  Tuple result{Traits<std::tuple_element_t<I, Tuple>>::get (children[I])...};
  for (std::size_t i = 0; i < sizeof... (I); i++)
    g_variant_unref (children[i]);
  return result;
}
}  // namespace detail

template <class... T>
struct Traits<std::tuple<T...>>
    : detail::ValueTraits<std::tuple<T...>,
                          detail::cat_t<detail::Chars<'('>, typename Traits<T>::sig...,
                                        detail::Chars<')'>>> {
  static GVariant *make (const std::tuple<T...> &t)
  {
    return std::apply ([] (const T &...v) { return detail::make_tuple (v...); }, t);
  }
  static std::tuple<T...> get (GVariant *v)
  {
    return detail::get_tuple<std::tuple<T...>> (v, std::index_sequence_for<T...>{});
  }
};
/// @endcond

/// @cond HALVIX_INTERNAL
namespace detail {
template <class T>
Result<T>
checked_get (GVariant *value)
{
  if (value == nullptr || !g_variant_is_of_type (value, G_VARIANT_TYPE (Traits<T>::sig::str)))
    return type_error (value, Traits<T>::sig::str);
  return Traits<T>::get (value);
}

template <class T> constexpr bool
owned_value_ok ()
{
  using B = bare_t<T>;
  if constexpr (!is_mapped<B>::value)
    {
      static_assert (dependent_false<T>,
                     "halvix: this C++ type has no D-Bus type (use bool, the <cstdint> integers, "
                     "double, std::string, ObjectPath, Signature, Variant, std::vector, std::map "
                     "with a basic key, std::tuple)");
      return false;
    }
  else if constexpr (!is_owned<B>::value)
    {
      static_assert (dependent_false<T>,
                     "halvix: a reply or a read value outlives the call: use an owning type "
                     "(std::string, ObjectPath, Signature, Variant, std::vector), not a view");
      return false;
    }
  else
    return true;
}
}  // namespace detail
/// @endcond

template <class T>
Variant
Variant::of (const T &v)
{
  if constexpr (detail::is_mapped<detail::arg_t<T>>::value)
    return ref (Traits<detail::arg_t<T>>::make (v));
  else
    {
      static_assert (detail::dependent_false<T>, "halvix: this C++ type has no D-Bus type");
      return {};
    }
}

template <class T>
Result<T>
Variant::as () const
{
  if constexpr (detail::owned_value_ok<T> ())
    return detail::checked_get<T> (value_);
  else
    return Error ();
}

template <class T>
Result<T>
VariantRef::as () const
{
  if constexpr (detail::owned_value_ok<T> ())
    return detail::checked_get<T> (value_);
  else
    return Error ();
}

/* ---- Host values and event dispatch -------------------------------------- */

/**
 * @brief Customisation point: how a value of @p T is handed to the host.
 *
 * Pair values and declaration arguments are host-defined pointers. The
 * layer maps const char *, string literals, std::string (its c_str(),
 * valid for the full expression), void pointers and nullptr; specialise
 * this template, with a static member `gpointer to (const T &)`, for a
 * host's own types. std::string_view is refused: it is not NUL-terminated.
 */
template <class T, class = void> struct host_value {};

/** @brief One key/value pair of an event, as the host receives it. */
struct Pair {
  gpointer key;   ///< the first value of the pair
  gpointer value; ///< the second value of the pair
};

/// @cond HALVIX_INTERNAL
namespace detail {
template <class T, class = void> struct has_host_value : std::false_type {};
template <class T>
struct has_host_value<T, std::void_t<decltype (host_value<T>::to (std::declval<const T &> ()))>>
    : std::true_type {};

template <class T>
gpointer
host_pointer (const T &v) noexcept
{
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string_view>)
    {
      static_assert (dependent_false<T>,
                     "halvix::pair: a std::string_view is not NUL-terminated; pass a "
                     "const char * or a std::string");
      return nullptr;
    }
  else if constexpr (std::is_same_v<D, const char *> || std::is_same_v<D, char *>)
    return const_cast<char *> (static_cast<const char *> (v));
  else if constexpr (std::is_same_v<D, std::string>)
    return const_cast<char *> (v.c_str ());
  else if constexpr (std::is_same_v<D, std::nullptr_t>)
    return nullptr;
  else if constexpr (std::is_pointer_v<D> &&
                     std::is_void_v<std::remove_cv_t<std::remove_pointer_t<D>>>)
    return const_cast<void *> (static_cast<const void *> (v));
  else if constexpr (has_host_value<D>::value)
    return host_value<D>::to (v);
  else
    {
      static_assert (dependent_false<T>,
                     "halvix::pair: no host value for this type; pass a string or a pointer, "
                     "or specialise halvix::host_value");
      return nullptr;
    }
}

inline Result<void>
dispatch_result (gboolean sent, GError *error) noexcept
{
  if (sent)
    {
      if (error != nullptr)
        g_error_free (error);
      return {};
    }
  if (error != nullptr)
    return Error (error);
  return Error (HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_FAILED,
                "The event was refused without a reason");
}

}  // namespace detail
/// @endcond

/**
 * @brief The event operations of both owners (Plugin, DbusPlugin); @p Self
 * provides core(), the HalvixPlugin record.
 */
template <class Self> class EventOps {
 public:
  /** halvix_plugin_declare_event().
   * @param id the event's id
   * @param arg1 first declaration argument, as a host value (for the
   *   stand-in host: the event's name, kept by pointer)
   * @param arg2 second declaration argument, as a host value
   * @return true when the host accepted the declaration */
  template <class A1, class A2 = std::nullptr_t>
  bool declare (int id, const A1 &arg1, const A2 &arg2 = nullptr) noexcept
  {
    return halvix_plugin_declare_event (core_ (), id, detail::host_pointer (arg1),
                                        detail::host_pointer (arg2)) != FALSE;
  }
  /** halvix_plugin_undeclare_event().
   * @param id the event's id */
  void undeclare (int id) noexcept { halvix_plugin_undeclare_event (core_ (), id); }
  /** halvix_plugin_event_declared().
   * @param id the event's id
   * @return true when @p id is declared with a handle above 0 */
  bool declared (int id) noexcept { return halvix_plugin_event_declared (core_ (), id) != FALSE; }

  /**
   * Sends event @p id with the given pairs (made by halvix::pair()) through
   * halvix_plugin_dispatch_event_list(), on a value list that lives on the
   * stack: no allocation of the layer's.
   * @param id the event's id
   * @param pairs the values, each a halvix::Pair
   * @return success, or the error: the host's, the library's, or
   *   HALVIX_PLUGIN_ERROR_FAILED "The event was refused without a reason"
   *   when the list form returned FALSE without one
   */
  template <class... P> Result<void> dispatch (int id, const P &...pairs) noexcept
  {
    if constexpr (!(std::is_same_v<P, Pair> && ...))
      {
        static_assert (detail::dependent_false<P...>,
                       "halvix: dispatch() takes halvix::pair (key, value) arguments");
        return {};
      }
    else if constexpr (sizeof... (P) == 0)
      {
        GError *error = nullptr;
        const gboolean sent = halvix_plugin_dispatch_event_list (core_ (), id, nullptr, &error);
        return detail::dispatch_result (sent, error);
      }
    else
      {
        constexpr std::size_t n = 2 * sizeof... (P);
        const Pair flat[] = {pairs...};
        GList nodes[n];
        for (std::size_t i = 0; i < n; i++)
          {
            nodes[i].data = i % 2 == 0 ? flat[i / 2].key : flat[i / 2].value;
            nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
            nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
          }
        GError *error = nullptr;
        const gboolean sent = halvix_plugin_dispatch_event_list (core_ (), id, nodes, &error);
        return detail::dispatch_result (sent, error);
      }
  }
  /** halvix_plugin_dispatch_event(): one pair, nothing reported.
   * @param id the event's id
   * @param key the pair's first value, as a host value
   * @param value the pair's second value, as a host value */
  template <class K, class V> void dispatch_one (int id, const K &key, const V &value) noexcept
  {
    halvix_plugin_dispatch_event (core_ (), id, detail::host_pointer (key),
                                  detail::host_pointer (value));
  }

 private:
  HalvixPlugin *core_ () noexcept { return static_cast<Self *> (this)->core (); }
};

/** A pair for EventOps::dispatch().
 * @param key the first value, as a host value
 * @param value the second value, as a host value
 * @return the pair; a std::string's pointer is valid for the full expression */
template <class K, class V>
Pair
pair (const K &key, const V &value) noexcept
{
  return {detail::host_pointer (key), detail::host_pointer (value)};
}

/* ---- Handlers stored inline ----------------------------------------------- */

/// @cond HALVIX_INTERNAL
namespace detail {

inline constexpr std::size_t kInlineSize = 2 * sizeof (void *);

struct Inline {
  alignas (void *) unsigned char bytes[kInlineSize];
};

template <class F> constexpr bool
capture_ok ()
{
  if constexpr (!std::is_trivially_copyable_v<F> || !std::is_trivially_destructible_v<F>)
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler may capture only `this`, pointers and references "
                     "(it is stored inline, copied bitwise and never destroyed)");
      return false;
    }
  else if constexpr (sizeof (F) > kInlineSize || alignof (F) > alignof (void *))
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler may capture at most two pointers or references "
                     "(it is stored inline, without allocation)");
      return false;
    }
  else
    return true;
}

template <class F> void
store (Inline &where, const F &f) noexcept
{
  ::new (static_cast<void *> (where.bytes)) F (f);
}

template <class F> F &
stored (Inline &where) noexcept
{
  return *std::launder (static_cast<F *> (static_cast<void *> (where.bytes)));
}

/* Parameter types of a callable with one fixed call operator. */
template <class T> struct call_args;
template <class R, class... A> struct call_args<R (*) (A...)> {
  using type = std::tuple<A...>;
};
template <class R, class... A> struct call_args<R (*) (A...) noexcept> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...)> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...) const> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...) noexcept> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...) const noexcept> {
  using type = std::tuple<A...>;
};

template <class F, class = void> struct fixed_call : std::false_type {};
template <class F>
struct fixed_call<F, std::void_t<typename call_args<decltype (&F::operator())>::type>>
    : std::true_type {
  using args = typename call_args<decltype (&F::operator())>::type;
};
template <class R, class... A> struct fixed_call<R (*) (A...), void> : std::true_type {
  using args = std::tuple<A...>;
};
template <class R, class... A> struct fixed_call<R (*) (A...) noexcept, void> : std::true_type {
  using args = std::tuple<A...>;
};

template <class A> inline constexpr bool param_by_value_or_const_ref =
    !std::is_reference_v<A> ||
    (std::is_lvalue_reference_v<A> && std::is_const_v<std::remove_reference_t<A>>);

template <class Args> struct params_ok;
template <class... A> struct params_ok<std::tuple<A...>> {
  static constexpr bool mapped = (is_mapped<bare_t<A>>::value && ...);
  static constexpr bool passing = (param_by_value_or_const_ref<A> && ...);
};

/* Checks a signal or property handler; Arity -1 means any. One diagnostic
 * per misuse: each branch stops the checks after it. */
template <class F, int Arity> constexpr bool
handler_ok ()
{
  if constexpr (!fixed_call<F>::value)
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler needs fixed parameter types (no `auto` parameters, "
                     "no overloads)");
      return false;
    }
  else if constexpr (Arity >= 0 &&
                     std::tuple_size_v<typename fixed_call<F>::args> != std::size_t (Arity))
    {
      static_assert (dependent_false<F>,
                     "halvix: a property handler takes exactly one parameter, the new value");
      return false;
    }
  else if constexpr (!params_ok<typename fixed_call<F>::args>::mapped)
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler parameter has no D-Bus type (use bool, the <cstdint> "
                     "integers, double, const char *, std::string_view, std::string, ObjectPath, "
                     "Signature, Variant, VariantRef, StrvView, Bytes, std::vector, std::map, "
                     "std::tuple)");
      return false;
    }
  else if constexpr (!params_ok<typename fixed_call<F>::args>::passing)
    {
      static_assert (dependent_false<F>,
                     "halvix: take handler parameters by value or by const reference");
      return false;
    }
  else
    return capture_ok<F> ();
}

/* A slot of the layer: a handler stored inline and a typed caller. */
template <class... A> class Slot {
 public:
  template <class F> void set (const F &f) noexcept
  {
    store (storage_, f);
    call_ = [] (Inline &storage, A... args) { stored<F> (storage) (args...); };
  }
  explicit operator bool () const noexcept { return call_ != nullptr; }
  void operator() (A... args) { call_ (storage_, args...); }

 private:
  Inline storage_{};
  void (*call_) (Inline &, A...) = nullptr;
};

/* Runs @body; in a build with exceptions, an escaping exception is
 * reported once and dropped, so that it never unwinds through C. */
template <class Body> void
guarded (const char *what, const char *detail_text, Body &&body) noexcept
{
#if defined(__cpp_exceptions)
  try
    {
      body ();
    }
  catch (...)
    {
      g_log ("halvix", G_LOG_LEVEL_CRITICAL, "An exception escaped %s%s; it was dropped", what,
             detail_text);
    }
#else
  (void) what;
  (void) detail_text;
  body ();
#endif
}

/* Unpacks @value (of the handler's type, checked by the caller) with one
 * g_variant_get() and calls @f. */
template <std::size_t I, class S> struct SlotAt {
  S value{};
};
template <class Seq, class... S> struct Slots;
template <std::size_t... I, class... S>
struct Slots<std::index_sequence<I...>, S...> : SlotAt<I, S>... {};

/* The slots are plain bases, not a std::tuple: cheaper to instantiate. */
template <class F, class Fmt, class... A, std::size_t... I>
void
unpack_and_call_at (F &f, GVariant *value, std::index_sequence<I...>)
{
  Slots<std::index_sequence<I...>, typename Traits<bare_t<A>>::slot...> slots{};
  g_variant_get (value, Fmt::str,
                 &static_cast<SlotAt<I, typename Traits<bare_t<A>>::slot> &> (slots).value...);
  struct Dropper {
    decltype (slots) &s;
    ~Dropper ()
    {
      (Traits<bare_t<A>>::drop (
           static_cast<SlotAt<I, typename Traits<bare_t<A>>::slot> &> (s).value),
       ...);
    }
  } dropper{slots};
  f (Traits<bare_t<A>>::take (
      static_cast<SlotAt<I, typename Traits<bare_t<A>>::slot> &> (slots).value)...);
}

template <class F, class Fmt, class... A>
void
unpack_and_call (F &f, GVariant *value, std::tuple<A...> *)
{
  unpack_and_call_at<F, Fmt, A...> (f, value, std::index_sequence_for<A...>{});
}

template <class Args> struct tuple_forms;
template <class... A> struct tuple_forms<std::tuple<A...>> {
  using sig = cat_t<Chars<'('>, typename Traits<bare_t<A>>::sig..., Chars<')'>>;
  using fmt = cat_t<Chars<'('>, typename Traits<bare_t<A>>::fmt..., Chars<')'>>;
};

struct Route {
  int         id;
  bool        property;
  char        name[64];
  const char *signature;
  Inline      handler;
  /* FALSE: @value is not of the handler's type; nothing was called. */
  bool (*invoke) (Route &route, GVariant *value);
};

template <class F> bool
invoke_signal (Route &route, GVariant *value)
{
  using Args = typename fixed_call<F>::args;
  if (!g_variant_is_of_type (value, G_VARIANT_TYPE (tuple_forms<Args>::sig::str)))
    return false;
  guarded ("the handler of signal ", route.name, [&] {
    unpack_and_call<F, typename tuple_forms<Args>::fmt> (stored<F> (route.handler), value,
                                                          static_cast<Args *> (nullptr));
  });
  return true;
}

template <class F> bool
invoke_property (Route &route, GVariant *value)
{
  using Args = typename fixed_call<F>::args;
  using A = bare_t<std::tuple_element_t<0, Args>>;
  if (!g_variant_is_of_type (value, G_VARIANT_TYPE (Traits<A>::sig::str)))
    return false;
  guarded ("the handler of property ", route.name, [&] {
    unpack_and_call<F, typename Traits<A>::fmt> (stored<F> (route.handler), value,
                                                  static_cast<Args *> (nullptr));
  });
  return true;
}

/* What an async handler receives: Result<R> of a reply. */
template <class T> struct result_of_handler {
  static constexpr bool ok = false;
  using type = void;
};
template <class R> struct result_of_handler<std::tuple<Result<R>>> {
  static constexpr bool ok = true;
  using type = R;
};
template <class R> struct result_of_handler<std::tuple<const Result<R> &>> {
  static constexpr bool ok = true;
  using type = R;
};
template <class R> struct result_of_handler<std::tuple<Result<R> &&>> {
  static constexpr bool ok = true;
  using type = R;
};

template <class R> struct reply_forms {
  using sig = cat_t<Chars<'('>, typename Traits<R>::sig, Chars<')'>>;
};
template <class... R> struct reply_forms<std::tuple<R...>> {
  using sig = cat_t<Chars<'('>, typename Traits<R>::sig..., Chars<')'>>;
};

/* The untyped part of reply_result(), kept out of its instantiations.
 * Takes @reply and @error. Returns the value to convert (@reply itself
 * when @whole, else its one child), owned; or null, with @failed set
 * unless @sig is null (no value wanted). */
inline GVariant *
reply_value (GVariant *reply, GError *error, const char *sig, bool whole, Error &failed)
{
  if (reply == nullptr)
    {
      failed = Error (error != nullptr ? error
                                       : g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED,
                                                              "The call failed without an error"));
      return nullptr;
    }
  if (error != nullptr)
    g_error_free (error);
  GVariant *value = nullptr;
  if (sig != nullptr && !g_variant_is_of_type (reply, G_VARIANT_TYPE (sig)))
    failed = Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "The reply has type %s, not %s",
                            g_variant_get_type_string (reply), sig);
  else if (sig != nullptr)
    value = whole ? g_variant_ref (reply) : g_variant_get_child_value (reply, 0);
  g_variant_unref (reply);
  return value;
}

/* The value of a property's reply, unboxed; as reply_value(). */
inline GVariant *
property_value (GVariant *reply, GError *error, Error &failed)
{
  GVariant *boxed = reply_value (reply, error, "(v)", false, failed);
  if (boxed == nullptr)
    return nullptr;
  GVariant *value = g_variant_get_variant (boxed);
  g_variant_unref (boxed);
  return value;
}

/* Converts @value, which has T's type, and drops it. */
template <class T>
Result<T>
take_value (GVariant *value)
{
  Result<T> result (Traits<T>::get (value));
  g_variant_unref (value);
  return result;
}

/* The reply of a call as a Result<R>: R = void ignores the reply, a
 * std::tuple<T...> stands for several out arguments, anything else for
 * one. Takes @reply and @error. */
template <class R>
Result<R>
reply_result (GVariant *reply, GError *error)
{
  Error failed;
  if constexpr (std::is_void_v<R>)
    {
      reply_value (reply, error, nullptr, false, failed);
      if (failed)
        return failed;
      return {};
    }
  else
    {
      GVariant *value =
          reply_value (reply, error, reply_forms<R>::sig::str, is_tuple<R>::value, failed);
      if (value == nullptr)
        return failed;
      return take_value<R> (value);
    }
}

template <class... R> struct ret {
  using type = std::tuple<R...>;
};
template <class R> struct ret<R> {
  using type = R;
};
template <> struct ret<> {
  using type = void;
};

template <class R> constexpr bool
reply_type_ok ()
{
  if constexpr (std::is_void_v<R>)
    return true;
  else
    return owned_value_ok<R> ();
}

}  // namespace detail
/// @endcond

/// @cond HALVIX_INTERNAL
namespace detail {
template <auto Method, class T, class Type = decltype (Method)> struct Bound;
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...)> {
  T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...) const> {
  const T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...) noexcept> {
  T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...) const noexcept> {
  const T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
}  // namespace detail
/// @endcond

/**
 * A member function as a handler: member<&T::method> (object) calls
 * object->method with the handler's parameters, which are those of the
 * member function. One pointer, stored inline like a lambda.
 * @param object the object, which must outlive the handler's registration
 * @return the handler
 */
template <auto Method, class T>
detail::Bound<Method, T>
member (T *object) noexcept
{
  return {object};
}

/* ---- The plugin-core owner ------------------------------------------------- */

/**
 * @brief Owns a HalvixPlugin: init in the constructor, deinit in the
 * destructor (which withdraws every declared event).
 *
 * Neither copyable nor movable. c() hands out the record for anything the
 * layer does not cover.
 */
class Plugin : public EventOps<Plugin> {
 public:
  /** halvix_plugin_init().
   * @param producer_ref where the host keeps its producer handle */
  explicit Plugin (gconstpointer producer_ref) noexcept { halvix_plugin_init (&record_, producer_ref); }
  ~Plugin () { halvix_plugin_deinit (&record_); }
  Plugin (const Plugin &) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  Plugin (Plugin &&) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  Plugin &operator= (const Plugin &) = delete; // halvix: a plugin is neither copyable nor movable
  Plugin &operator= (Plugin &&) = delete; // halvix: a plugin is neither copyable nor movable

  /** @return the C record */
  HalvixPlugin *c () noexcept { return &record_; }
  /** @return the C record */
  HalvixPlugin *core () noexcept { return &record_; }

 private:
  HalvixPlugin record_{};
};

/* ---- The D-Bus plugin owner ------------------------------------------------ */

/** @brief A started asynchronous call, for DbusPlugin::cancel(). */
struct CallHandle {
  guint64 serial = 0; ///< the call's number within its plugin
};

class DbusCore;

/// @cond HALVIX_INTERNAL
namespace detail {

struct CallNode {
  CallNode     *prev = nullptr;
  CallNode     *next = nullptr;
  DbusCore     *owner = nullptr;      /* null: detached, the handler never runs */
  GCancellable *cancellable = nullptr;
  guint64       serial = 0;
  bool          on_proxy = true;      /* else a call on the bus connection */
  bool          cancel_on_vanish = true;
  bool          vanished = false;     /* report Cancelled, whatever GIO says */
  bool          cancel_sent = false;
  void (*finish) (CallNode *node, GVariant *reply, GError *error) = nullptr;
  virtual ~CallNode () { g_clear_object (&cancellable); }
};

template <class R, class F> struct TypedCall final : CallNode {
  explicit TypedCall (F &&f) : handler (std::move (f)) {}
  F handler;
};

}  // namespace detail
/// @endcond

/**
 * @brief The untemplated part of DbusPlugin: use DbusPlugin<N>.
 */
class DbusCore : public EventOps<DbusCore> {
 public:
  DbusCore (const DbusCore &) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusCore (DbusCore &&) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusCore &operator= (const DbusCore &) = delete; // halvix: a plugin is neither copyable nor movable
  DbusCore &operator= (DbusCore &&) = delete; // halvix: a plugin is neither copyable nor movable

  /** @return the C record, for anything the layer does not cover; the
   *   layer owns its service_up, service_down and user_data members */
  HalvixPluginDbus *c () noexcept { return &record_; }
  /** @return the plugin-core part of the C record */
  HalvixPlugin *core () noexcept { return &record_.parent; }

  /**
   * halvix_plugin_dbus_setup_connection(). The first successful watch()
   * also fixes the plugin's main context: the thread-default one.
   * @param id the id of the object path
   * @param bus_name the watched name (fixed by the first watch)
   * @param object_path the object path
   * @param interface_name the method interface (fixed by the first watch)
   * @param property_interface_name the property interface, usually
   *   "org.freedesktop.DBus.Properties"; null for none
   * @return success, or G_IO_ERROR_INVALID_ARGUMENT for a name or path
   *   the library refused
   */
  Result<void> watch (int id, const char *bus_name, const char *object_path,
                      const char *interface_name, const char *property_interface_name = nullptr)
  {
    if (!halvix_plugin_dbus_setup_connection (&record_, id, bus_name, object_path, interface_name,
                                              property_interface_name))
      return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "Could not register %s under id %d: not a valid name or path",
                            object_path != nullptr ? object_path : "(null)", id);
    if (context_ == nullptr)
      context_ = g_main_context_ref_thread_default ();
    return {};
  }

  /**
   * halvix_plugin_dbus_set_lean(): lean proxies (or the default ones),
   * chosen before the first successful watch(). Signal routes, property
   * routes and calls work in both modes; lean proxies hold no cached
   * properties and do not auto-start the service.
   * @param lean true for lean proxies
   * @return success, or G_IO_ERROR_FAILED, changing nothing, once a
   *   watch() fixed the plugin's names
   */
  Result<void> set_lean (bool lean) noexcept
  {
    if (!halvix_plugin_dbus_set_lean (&record_, lean ? TRUE : FALSE))
      return Error (G_IO_ERROR, G_IO_ERROR_FAILED,
                    "The proxy mode is fixed once a registration has fixed the names");
    return {};
  }

  /** Runs @p f (no parameters) after each appearance of the name, once
   * the routes are connected. Stored inline: capture `this` or references.
   * @param f the handler */
  template <class F> void on_service_up (const F &f) noexcept
  {
    if constexpr (detail::capture_ok<F> ())
      up_.set (f);
  }
  /** Runs @p f (no parameters) after each vanishing, once in-flight calls
   * are cancelled.
   * @param f the handler */
  template <class F> void on_service_down (const F &f) noexcept
  {
    if constexpr (detail::capture_ok<F> ())
      down_.set (f);
  }

  /**
   * Routes signal @p name of the method interface on id @p id's path to
   * @p f, whose parameter types give the expected signature: a signal of
   * another shape is dropped and counted (mismatches(), on_mismatch()).
   * Routes survive vanishings (renewed on every appearance) and deliver
   * each signal once, through one "g-signal" handler per record, with
   * the record as its data. Allocates nothing. As in C, an id registered
   * again while the service is up is silent until the next appearance.
   *
   * @param id the id of the object path
   * @param name the signal's name (copied)
   * @param f the handler, stored inline: capture `this` or references
   * @return success, or G_IO_ERROR_INVALID_ARGUMENT for a name that is not
   *   a member name or has more than 63 bytes, G_IO_ERROR_NO_SPACE when the
   *   route table (DbusPlugin<N>) is full
   */
  template <class F> Result<void> on_signal (int id, const char *name, const F &f) noexcept
  {
    if constexpr (detail::handler_ok<F, -1> ())
      return add_route (id, name, false, detail::tuple_forms<typename detail::fixed_call<F>::args>::sig::str,
                        f, &detail::invoke_signal<F>);
    else
      return Error ();
  }

  /**
   * Routes changes of property @p name of the method interface on id
   * @p id's path (PropertiesChanged, as the method proxy sees it) to @p f,
   * which takes the new value; a value of another type is dropped and
   * counted. Invalidated properties, which carry no value, are not
   * delivered.
   * @param id the id of the object path
   * @param name the property's name (copied)
   * @param f the handler, taking the new value; stored inline
   * @return success, or an error as for on_signal()
   */
  template <class F> Result<void> on_property_changed (int id, const char *name, const F &f) noexcept
  {
    if constexpr (detail::handler_ok<F, 1> ())
      {
        using A = detail::bare_t<std::tuple_element_t<0, typename detail::fixed_call<F>::args>>;
        return add_route (id, name, true, Traits<A>::sig::str, f, &detail::invoke_property<F>);
      }
    else
      return Error ();
  }

  /** Opt-in hook for routed signals and properties of an unexpected type.
   * @param f the hook: f (int id, const char *name, GVariant *value), the
   *   value borrowed; stored inline */
  template <class F> void on_mismatch (const F &f) noexcept
  {
    if constexpr (detail::capture_ok<F> ())
      mismatch_.set (f);
  }
  /** @return the routed signals and property values dropped for their
   *   type so far */
  guint64 mismatches () const noexcept { return mismatches_; }

  /**
   * Calls @p method on id @p id's method proxy and blocks until the reply
   * (or GIO's default timeout). Result: void for R empty, R for one, a
   * std::tuple<R...> for several out arguments; the reply must be of
   * exactly that type.
   * @param id the id of the object path
   * @param method the method's name
   * @param args the arguments, each of a mapped type
   * @return the reply, or the error: the service's, GIO's, the library's
   *   refusal, G_IO_ERROR_INVALID_DATA for a reply of another type,
   *   G_IO_ERROR_INVALID_ARGUMENT for an argument without a D-Bus value,
   *   G_IO_ERROR_FAILED from another main context
   */
  template <class... R, class... A>
  Result<typename detail::ret<R...>::type> call_sync (int id, const char *method, const A &...args)
  {
    using Ret = typename detail::ret<R...>::type;
    if constexpr (detail::reply_type_ok<Ret> () && args_ok<A...> ())
      {
        if (Error refused = refuse_context ())
          return refused;
        GVariant *parameters = detail::make_tuple (args...);
        if (parameters == nullptr)
          return bad_arguments ();
        GError *error = nullptr;
        GVariant *reply = halvix_plugin_dbus_method_call (&record_, id, method, parameters, &error);
        return detail::reply_result<Ret> (reply, error);
      }
    else
      return Error ();
  }

  /** Reads property @p name of @p interface_name through the standard
   * property interface ("Get") and blocks until the reply.
   * @param id the id of the object path
   * @param interface_name the property's interface
   * @param name the property's name
   * @return the value, or an error as for call_sync() */
  template <class T>
  Result<T> get_property (int id, const char *interface_name, const char *name)
  {
    if constexpr (detail::owned_value_ok<T> ())
      {
        if (Error refused = refuse_context ())
          return refused;
        GVariant *parameters = detail::make_tuple (interface_name, name);
        if (parameters == nullptr)
          return bad_arguments ();
        GError *error = nullptr;
        GVariant *reply = halvix_plugin_dbus_get_property (&record_, id, parameters, &error);
        Error failed;
        GVariant *value = detail::property_value (reply, error, failed);
        if (value == nullptr)
          return failed;
        if (!g_variant_is_of_type (value, G_VARIANT_TYPE (Traits<T>::sig::str)))
          {
            failed = detail::type_error (value, Traits<T>::sig::str);
            g_variant_unref (value);
            return failed;
          }
        return detail::take_value<T> (value);
      }
    else
      return Error ();
  }

  /**
   * Calls @p method asynchronously: call_async (id, method, args...,
   * handler), where handler takes a Result<R> (R as for call_sync). A
   * call refused at once (no record, no proxy, a bad name or argument,
   * another main context) returns the error and the handler never runs.
   * Else the handler runs exactly once, in the plugin's main context and
   * never inside call_async(): with the reply; with G_IO_ERROR_CANCELLED
   * when the service vanished first or cancel() was called. When the
   * plugin is destroyed first, the handler never runs; the call's state is
   * freed when GIO completes it, so keep iterating the main context for
   * one more round after destroying a plugin with calls in flight.
   * The handler is kept on the heap with the call's state and may own
   * what it captures.
   * @param id the id of the object path
   * @param method the method's name
   * @param rest the arguments, then the handler
   * @return the call's handle, or the refusal (as for call_sync(), plus
   *   G_IO_ERROR_NOT_FOUND and G_IO_ERROR_NOT_CONNECTED)
   */
  template <class... T> Result<CallHandle> call_async (int id, const char *method, T &&...rest)
  {
    static_assert (sizeof... (T) >= 1, "halvix: call_async (id, method, args..., handler)");
    return call_async_split (id, method, std::forward_as_tuple (std::forward<T> (rest)...),
                             std::make_index_sequence<sizeof... (T) - 1>{});
  }

  /**
   * Asks the bus to start the watched service (StartServiceByName), for a
   * bus-activated service that exits when idle; the plugin then sees
   * service_up as usual. @p f, optional, takes a Result<std::uint32_t>:
   * the bus's answer (1 started, 2 already running) or its error. Does not
   * block. Refused when no watch was set up or from another main context.
   * @param f the handler, taking a Result<std::uint32_t>
   * @return the request's handle, or G_IO_ERROR_NOT_INITIALIZED before the
   *   first watch(), G_IO_ERROR_FAILED from another main context
   */
  template <class F> Result<CallHandle> start_service (F &&f)
  {
    GDBusConnection *connection = nullptr;
    if (Error refused = start_connection (connection))
      return refused;
    return start_on (connection, new_call<std::uint32_t> (std::forward<F> (f)));
  }
  /** start_service() without a handler.
   * @return as for start_service (F &&) */
  Result<CallHandle> start_service ()
  {
    GDBusConnection *connection = nullptr;
    if (Error refused = start_connection (connection))
      return refused;
    auto *node = new detail::CallNode;
    node->finish = finish_ignored;
    return start_on (connection, link_call (node));
  }

  /** Cancels an in-flight call: its handler sees G_IO_ERROR_CANCELLED.
   * @param handle what call_async() or start_service() returned
   * @return false when the call is no longer in flight */
  bool cancel (CallHandle handle) noexcept
  {
    for (detail::CallNode *node = calls_; node != nullptr; node = node->next)
      if (node->serial == handle.serial)
        {
          node->vanished = true;
          g_cancellable_cancel (node->cancellable);
          return true;
        }
    return false;
  }
  /** @return the calls in flight whose handler has still to run */
  std::size_t calls_in_flight () const noexcept
  {
    std::size_t n = 0;
    for (const detail::CallNode *node = calls_; node != nullptr; node = node->next)
      n++;
    return n;
  }

  /** @param id an id @return the record of @p id, or null */
  HalvixPluginDbusConnection *record (int id) const noexcept
  {
    return static_cast<HalvixPluginDbusConnection *> (
        g_hash_table_lookup (record_.connections, GINT_TO_POINTER (id)));
  }

  /// @cond HALVIX_INTERNAL
 protected:
  DbusCore (gconstpointer producer_ref, detail::Route *routes, std::size_t capacity) noexcept
      : routes_ (routes), capacity_ (capacity)
  {
    halvix_plugin_dbus_init (&record_, producer_ref);
    record_.signal_received = nullptr;
    record_.user_data = this;
    record_.service_up = on_up;
    record_.service_down = on_down;
  }
  ~DbusCore ()
  {
    detach_calls ();
    halvix_plugin_dbus_deinit (&record_);
    if (context_ != nullptr)
      g_main_context_unref (context_);
  }
  /// @endcond

 private:
  template <class... A> static constexpr bool args_ok ()
  {
    if constexpr (!(detail::is_mapped<detail::arg_t<A>>::value && ...))
      {
        static_assert (detail::dependent_false<A...>,
                       "halvix: a call argument has no D-Bus type (use bool, the <cstdint> "
                       "integers, double, strings, ObjectPath, Signature, Variant, std::vector, "
                       "std::map, std::tuple)");
        return false;
      }
    else
      return true;
  }

  static Error bad_arguments ()
  {
    return Error (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                  "An argument has no D-Bus value (a NULL or non-UTF-8 string, or a bad "
                  "object path or signature)");
  }

  /* Calls are made from the plugin's main context only. */
  Error refuse_context () const
  {
    if (context_ == nullptr)
      return {};
    GMainContext *current = g_main_context_get_thread_default ();
    if (current == nullptr)
      current = g_main_context_default ();
    if (current == context_)
      return {};
    return Error (G_IO_ERROR, G_IO_ERROR_FAILED,
                  "Called from another main context than the plugin's");
  }

  template <class F>
  Result<void> add_route (int id, const char *name, bool property, const char *signature,
                          const F &f, bool (*invoke) (detail::Route &, GVariant *)) noexcept
  {
    if (name == nullptr || !g_dbus_is_member_name (name) ||
        std::strlen (name) >= sizeof (detail::Route::name))
      return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "Not a D-Bus member name of at most %zu bytes: %s",
                            sizeof (detail::Route::name) - 1, name != nullptr ? name : "(null)");
    if (n_routes_ == capacity_)
      return Error::format (G_IO_ERROR, G_IO_ERROR_NO_SPACE,
                            "The route table is full (%zu routes)", capacity_);
    detail::Route &route = routes_[n_routes_++];
    route.id = id;
    route.property = property;
    std::strcpy (route.name, name);
    route.signature = signature;
    detail::store (route.handler, f);
    route.invoke = invoke;
    /* A route added while the service is up takes effect at once. */
    if (HalvixPluginDbusConnection *rec = record (id))
      connect_route (rec, property);
    return {};
  }

  static void connect_route (HalvixPluginDbusConnection *rec, bool property) noexcept
  {
    if (rec->method_proxy == nullptr)
      return;
    const GCallback callback =
        property ? G_CALLBACK (on_properties_changed) : G_CALLBACK (on_g_signal);
    /* One handler per record: a second service_up must not deliver twice. */
    if (g_signal_handler_find (rec->method_proxy,
                               static_cast<GSignalMatchType> (G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA),
                               0, 0, nullptr, reinterpret_cast<gpointer> (callback), rec) != 0)
      return;
    g_signal_connect_data (rec->method_proxy, property ? "g-properties-changed" : "g-signal",
                           callback, rec, nullptr, static_cast<GConnectFlags> (0));
  }

  void deliver (int id, bool property, const char *name, GVariant *value) noexcept
  {
    /* Routes added by a handler wait for the next signal. */
    const std::size_t n = n_routes_;
    for (std::size_t i = 0; i < n; i++)
      {
        detail::Route &route = routes_[i];
        if (route.id != id || route.property != property || std::strcmp (route.name, name) != 0)
          continue;
        if (!route.invoke (route, value))
          {
            mismatches_++;
            if (mismatch_)
              detail::guarded ("the mismatch hook", "",
                               [&] { mismatch_ (id, static_cast<const char *> (route.name), value); });
          }
      }
  }

  static DbusCore &self (HalvixPluginDbusConnection *rec) noexcept
  {
    return *static_cast<DbusCore *> (rec->plugin->user_data);
  }

  static void on_g_signal (GDBusProxy *, const gchar *, const gchar *signal_name,
                           GVariant *parameters, gpointer data) noexcept
  {
    auto *rec = static_cast<HalvixPluginDbusConnection *> (data);
    self (rec).deliver (rec->id, false, signal_name, parameters);
  }

  static void on_properties_changed (GDBusProxy *, GVariant *changed, const gchar *const *,
                                     gpointer data) noexcept
  {
    auto *rec = static_cast<HalvixPluginDbusConnection *> (data);
    DbusCore &me = self (rec);
    const int id = rec->id;
    const std::size_t n = me.n_routes_;
    for (std::size_t i = 0; i < n; i++)
      {
        const detail::Route &route = me.routes_[i];
        if (!route.property || route.id != id)
          continue;
        if (GVariant *value = g_variant_lookup_value (changed, route.name, nullptr))
          {
            me.deliver_property (i, value);
            g_variant_unref (value);
          }
      }
  }

  void deliver_property (std::size_t index, GVariant *value) noexcept
  {
    detail::Route &route = routes_[index];
    if (!route.invoke (route, value))
      {
        mismatches_++;
        if (mismatch_)
          detail::guarded ("the mismatch hook", "",
                           [&] { mismatch_ (route.id, static_cast<const char *> (route.name), value); });
      }
  }

  static void on_up (HalvixPluginDbus *plugin) noexcept
  {
    DbusCore &me = *static_cast<DbusCore *> (plugin->user_data);
    for (std::size_t i = 0; i < me.n_routes_; i++)
      if (HalvixPluginDbusConnection *rec = me.record (me.routes_[i].id))
        connect_route (rec, me.routes_[i].property);
    if (me.up_)
      detail::guarded ("the service_up handler", "", [&] { me.up_ (); });
  }

  static void on_down (HalvixPluginDbus *plugin) noexcept
  {
    DbusCore &me = *static_cast<DbusCore *> (plugin->user_data);
    me.cancel_on_vanish ();
    if (me.down_)
      detail::guarded ("the service_down handler", "", [&] { me.down_ (); });
  }

  /* GIO may complete a cancelled call from inside g_cancellable_cancel(),
   * which unlinks it: restart from the head after each cancel. */
  void cancel_on_vanish () noexcept
  {
    for (detail::CallNode *node = calls_; node != nullptr; node = node->next)
      if (node->cancel_on_vanish)
        node->vanished = true;
    for (;;)
      {
        detail::CallNode *node = calls_;
        while (node != nullptr && !(node->vanished && !node->cancel_sent))
          node = node->next;
        if (node == nullptr)
          return;
        node->cancel_sent = true;
        g_cancellable_cancel (node->cancellable);
      }
  }

  /* After this, no handler of a call runs; each node frees itself when GIO
   * completes its call. */
  void detach_calls () noexcept
  {
    detail::CallNode *node = std::exchange (calls_, nullptr);
    for (detail::CallNode *n = node; n != nullptr; n = n->next)
      n->owner = nullptr;
    while (node != nullptr)
      {
        detail::CallNode *next = node->next;
        node->prev = node->next = nullptr;
        g_cancellable_cancel (node->cancellable);
        node = next;
      }
  }

  void unlink (detail::CallNode *node) noexcept
  {
    if (node->prev != nullptr)
      node->prev->next = node->next;
    else
      calls_ = node->next;
    if (node->next != nullptr)
      node->next->prev = node->prev;
    node->prev = node->next = nullptr;
  }

  template <class R, class F> detail::CallNode *new_call (F &&f)
  {
    using Handler = std::decay_t<F>;
    auto *node = new detail::TypedCall<R, Handler> (Handler (std::forward<F> (f)));
    node->finish = [] (detail::CallNode *base, GVariant *reply, GError *error) {
      if (!settle (base, reply, error))
        return;
      auto *typed = static_cast<detail::TypedCall<R, Handler> *> (base);
      detail::guarded ("the handler of an asynchronous call", "", [&] {
        typed->handler (detail::reply_result<R> (reply, error));
      });
    };
    return link_call (node);
  }

  /* The untyped part of new_call(): numbers @node and puts it in flight. */
  detail::CallNode *link_call (detail::CallNode *node) noexcept
  {
    node->owner = this;
    node->cancellable = g_cancellable_new ();
    node->serial = ++serial_;
    node->next = calls_;
    if (calls_ != nullptr)
      calls_->prev = node;
    calls_ = node;
    return node;
  }

  /* The untyped part of a call's completion: false when the plugin is
   * gone (@reply and @error freed, no handler to run); else unlinks
   * @node and, when it was cancelled, makes the outcome a cancellation. */
  static bool settle (detail::CallNode *node, GVariant *&reply, GError *&error) noexcept
  {
    DbusCore *owner = node->owner;
    if (owner != nullptr)
      owner->unlink (node);
    if (owner == nullptr || node->vanished)
      {
        if (reply != nullptr)
          g_variant_unref (reply);
        if (error != nullptr)
          g_error_free (error);
        reply = nullptr;
        error = nullptr;
      }
    if (owner == nullptr)
      return false;
    if (node->vanished)
      error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                   "The call was cancelled: the service vanished or "
                                   "cancel() was called");
    return true;
  }

  /* start_service() without a handler: nothing to report. */
  static void finish_ignored (detail::CallNode *node, GVariant *reply, GError *error) noexcept
  {
    if (settle (node, reply, error))
      {
        if (reply != nullptr)
          g_variant_unref (reply);
        if (error != nullptr)
          g_error_free (error);
      }
  }

  /* The first steps of start_service(): the connection to ask, or the
   * refusal. */
  Error start_connection (GDBusConnection *&connection) const
  {
    if (Error refused = refuse_context ())
      return refused;
    if (record_.bus_name == nullptr)
      return Error (G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "No name is watched yet");
    if (record_.connection != nullptr)
      {
        connection = static_cast<GDBusConnection *> (g_object_ref (record_.connection));
        return {};
      }
    GError *error = nullptr;
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
    return Error (connection == nullptr ? error : nullptr);
  }

  /* Sends StartServiceByName on @connection (taken) for @node. */
  Result<CallHandle> start_on (GDBusConnection *connection, detail::CallNode *node) noexcept
  {
    node->on_proxy = false;
    node->cancel_on_vanish = false;
    g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "StartServiceByName",
                            g_variant_new ("(su)", record_.bus_name, 0u), G_VARIANT_TYPE ("(u)"),
                            G_DBUS_CALL_FLAGS_NONE, -1, node->cancellable, on_call_done, node);
    g_object_unref (connection);
    return CallHandle{node->serial};
  }

  static void on_call_done (GObject *source, GAsyncResult *result, gpointer data) noexcept
  {
    auto *node = static_cast<detail::CallNode *> (data);
    GError *error = nullptr;
    GVariant *reply =
        node->on_proxy
            ? g_dbus_proxy_call_finish (reinterpret_cast<GDBusProxy *> (source), result, &error)
            : g_dbus_connection_call_finish (reinterpret_cast<GDBusConnection *> (source), result,
                                             &error);
    node->finish (node, reply, error);
    delete node;
  }

  template <class Tuple, std::size_t... I>
  Result<CallHandle> call_async_split (int id, const char *method, Tuple all,
                                       std::index_sequence<I...>)
  {
    constexpr std::size_t last = sizeof... (I);
    using F = std::decay_t<std::tuple_element_t<last, Tuple>>;
    using Handler = typename detail::fixed_call<F>;
    if constexpr (!Handler::value)
      {
        static_assert (detail::dependent_false<F>,
                       "halvix: the last argument of call_async is the handler, taking a "
                       "halvix::Result<R> (no `auto` parameter)");
        return Error ();
      }
    else if constexpr (!detail::result_of_handler<typename Handler::args>::ok)
      {
        static_assert (detail::dependent_false<F>,
                       "halvix: the handler of call_async takes one halvix::Result<R>");
        return Error ();
      }
    else
      {
        using R = typename detail::result_of_handler<typename Handler::args>::type;
        if constexpr (detail::reply_type_ok<R> () &&
                      args_ok<std::tuple_element_t<I, Tuple>...> ())
          {
            if (Error refused = refuse_context ())
              return refused;
            HalvixPluginDbusConnection *rec = record (id);
            if (rec == nullptr)
              return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                    "No object path is registered for id %d", id);
            if (rec->method_proxy == nullptr)
              return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                                    "No method proxy for id %d: the service is not up", id);
            if (method == nullptr || !g_dbus_is_member_name (method))
              return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                    "Not a D-Bus method name: %s",
                                    method != nullptr ? method : "(null)");
            GVariant *parameters = detail::make_tuple (std::get<I> (all)...);
            if (parameters == nullptr)
              return bad_arguments ();
            detail::CallNode *node = new_call<R> (std::get<last> (std::move (all)));
            g_dbus_proxy_call (rec->method_proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE, -1,
                               node->cancellable, on_call_done, node);
            return CallHandle{node->serial};
          }
        else
          return Error ();
      }
  }

  HalvixPluginDbus   record_{};
  detail::Route     *routes_;
  std::size_t        capacity_;
  std::size_t        n_routes_ = 0;
  detail::Slot<>     up_;
  detail::Slot<>     down_;
  detail::Slot<int, const char *, GVariant *> mismatch_;
  guint64            mismatches_ = 0;
  detail::CallNode  *calls_ = nullptr;
  guint64            serial_ = 0;
  GMainContext      *context_ = nullptr;
};

/**
 * @brief Owns a HalvixPluginDbus with room for @p MaxRoutes signal and
 * property routes, inline.
 *
 * Init in the constructor; the destructor detaches in-flight calls (their
 * handlers never run), then deinit stops the watch, withdraws every
 * declared event and frees the records. Neither copyable nor movable.
 */
template <std::size_t MaxRoutes = 8> class DbusPlugin : public DbusCore {
  static_assert (MaxRoutes > 0, "halvix: DbusPlugin needs room for one route at least");

 public:
  /** halvix_plugin_dbus_init().
   * @param producer_ref where the host keeps its producer handle */
  explicit DbusPlugin (gconstpointer producer_ref) noexcept
      : DbusCore (producer_ref, storage_, MaxRoutes)
  {
  }
  DbusPlugin (const DbusPlugin &) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusPlugin (DbusPlugin &&) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusPlugin &operator= (const DbusPlugin &) = delete; // halvix: a plugin is neither copyable nor movable
  DbusPlugin &operator= (DbusPlugin &&) = delete; // halvix: a plugin is neither copyable nor movable

 private:
  detail::Route storage_[MaxRoutes];
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP */
