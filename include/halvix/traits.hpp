/* libhalvix — C++/GVariant conversions of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/traits.hpp
 * @brief The conversions between C++ types and GVariants: halvix::Traits,
 * with the basic and string types.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_TRAITS
#define HALVIX_HPP_TRAITS

#include <halvix/result.hpp>
#include <halvix/values.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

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
 * VariantRef ('v'); StrvView ('as'), Bytes ('ay'); UnixFd ('h', in
 * halvix/fds.hpp); std::vector, std::map (with a basic key type) and
 * std::tuple of mapped types. This header does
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

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_TRAITS */
