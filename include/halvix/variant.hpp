/* libhalvix — variants and container conversions of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/variant.hpp
 * @brief halvix::Variant and halvix::VariantRef, and the conversions of
 * the containers and tuples.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_VARIANT
#define HALVIX_HPP_VARIANT

#include <halvix/traits.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/* ---- Variants ------------------------------------------------------------ */

/**
 * @brief An owned reference to a GVariant ('v' as a D-Bus type).
 *
 * Copies share the value. As a call argument it is sent boxed in a
 * variant. As the whole reply of a call (call_sync<Variant>, a
 * Result<Variant> handler) or as a property's type (get_property<Variant>)
 * it means "any value": the reply's one out argument or the property's
 * value, whatever its type, a 'v' unboxed. Inside a container or a tuple
 * it is a 'v' and matches only that.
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
                     "double, std::string, ObjectPath, Signature, Variant, UnixFd, std::vector, "
                     "std::map with a basic key, std::tuple)");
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

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_VARIANT */
