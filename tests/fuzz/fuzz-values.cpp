/* Fuzz target: the C++ layer's conversions from GVariant to C++ values.
 *
 * Input: a type string, a NUL, then the serialised value (read as
 * untrusted, so it need not be in normal form); without a NUL the whole
 * input is the data of a 'v'. The value is then read as every mapped C++
 * type and nesting below, as Variant::as(), as the reply of a call, as a
 * property's value and through signal and property handlers taking
 * borrowed views. A value of another type must give an error, never a
 * crash or a leak; a value of the type must convert, and convert back to
 * the same value.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "fuzz-common.h"

#include <halvix.hpp>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using halvix::ObjectPath;
using halvix::Signature;
using halvix::Variant;
namespace detail = halvix::detail;

/* Maps keep one value per key, so a value with repeated keys does not
 * convert back to itself. */
template <class T> struct has_map : std::bool_constant<detail::is_map<T>::value> {};
template <class T, class A> struct has_map<std::vector<T, A>> : has_map<T> {};
template <class... T> struct has_map<std::tuple<T...>>
    : std::bool_constant<(has_map<T>::value || ...)> {};

GVariant *
boxed_reply (GVariant *value)
{
  return g_variant_ref_sink (g_variant_new_tuple (&value, 1));
}

/* @value (a normal form) read as a T every way the layer reads values. */
template <class T>
void
read_as (GVariant *value)
{
  const char *sig = halvix::Traits<T>::sig::str;
  const bool fits = g_variant_is_of_type (value, G_VARIANT_TYPE (sig));

  halvix::Result<T> as = Variant::ref (value).template as<T> ();
  FUZZ_CHECK (bool (as) == fits);
  if (as && !has_map<T>::value)
    {
      Variant back = Variant::of (*as);
      FUZZ_CHECK (back && g_variant_equal (back.get (), value));
    }

  /* The reply of a call: one out argument, or a tuple's out arguments
   * themselves; the reply is taken. */
  if constexpr (detail::is_tuple<T>::value)
    {
      halvix::Result<T> reply = detail::reply_result<T> (g_variant_ref (value), nullptr, "Fuzzed");
      FUZZ_CHECK (bool (reply) == fits);
    }
  else
    {
      halvix::Result<T> reply = detail::reply_result<T> (boxed_reply (value), nullptr, "Fuzzed");
      FUZZ_CHECK (bool (reply) == (fits || std::is_same_v<T, Variant>));
    }

  /* A property's value, boxed in Get's 'v'. */
  GVariant *boxed = g_variant_new_variant (value);
  halvix::Result<T> property = detail::property_result<T> (boxed_reply (boxed), nullptr, "Fuzzed");
  FUZZ_CHECK (bool (property) == (fits || std::is_same_v<T, Variant>));
}

template <class... T>
void
read_as_each (GVariant *value)
{
  (read_as<T> (value), ...);
}

/* Handlers that touch every byte they are handed. */
std::size_t touched = 0;

template <class F>
void
route (GVariant *value, bool property, const F &f)
{
  detail::Route r{};
  detail::store (r.handler, f);
  const bool fits = property ? detail::invoke_property<F> (r, value)
                             : detail::invoke_signal<F> (r, value);
  (void) fits;
}

void
touch (const char *s)
{
  touched += std::strlen (s);
}

void
through_handlers (GVariant *value)
{
  std::size_t *t = &touched;
  route (value, false, [t] (const char *a, std::string_view b) {
    touch (a);
    *t += b.size ();
  });
  route (value, false, [] (halvix::ObjectPathView o, halvix::SignatureView g, halvix::VariantRef v) {
    touch (o.value);
    touch (g.value);
    touch (v.type ());
  });
  route (value, false, [] (halvix::StrvView strv, halvix::Bytes bytes) {
    for (const char *s : strv)
      touch (s);
    for (std::uint8_t b : bytes)
      touched += b;
  });
  route (value, false, [t] (std::uint32_t n) { *t += n; });
  route (value, false, [t] (const std::map<std::string, Variant> &m) {
    for (const auto &entry : m)
      *t += entry.first.size () + std::strlen (entry.second.type ());
  });
  route (value, false,
         [t] (bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
              std::int64_t, std::uint64_t, double, const ObjectPath &o, const Signature &g,
              const Variant &v, const std::vector<std::string> &as,
              const std::vector<std::uint8_t> &ay, const std::map<std::string, Variant> &dict,
              const std::tuple<std::int32_t, std::string> &s) {
           *t += o.value.size () + g.value.size () + std::strlen (v.type ()) + as.size () +
                 ay.size () + dict.size () + std::get<1> (s).size ();
         });
  route (value, true, [] (const char *s) { touch (s); });
  route (value, true, [t] (const std::vector<std::tuple<std::string, Variant>> &v) {
    *t += v.size ();
  });
  route (value, true, [] (halvix::StrvView strv) {
    for (const char *s : strv)
      touch (s);
  });
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  const auto *nul = static_cast<const std::uint8_t *> (std::memchr (data, 0, size));
  std::string type = "v";
  if (nul != nullptr)
    {
      type.assign (reinterpret_cast<const char *> (data), static_cast<std::size_t> (nul - data));
      size -= static_cast<std::size_t> (nul - data) + 1;
      data = nul + 1;
    }
  if (!g_variant_type_string_is_valid (type.c_str ()) ||
      !g_variant_type_is_definite (G_VARIANT_TYPE (type.c_str ())))
    return 0;

  GBytes *bytes = g_bytes_new (data, size);
  GVariant *raw = g_variant_ref_sink (
      g_variant_new_from_bytes (G_VARIANT_TYPE (type.c_str ()), bytes, FALSE));
  g_bytes_unref (bytes);
  GVariant *value = g_variant_get_normal_form (raw);

  using Props = std::map<std::string, Variant>;
  read_as_each<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
               std::int64_t, std::uint64_t, double, std::string, ObjectPath, Signature,
               Variant> (value);
  read_as_each<std::vector<std::string>, std::vector<std::uint8_t>, std::vector<std::int32_t>,
               std::vector<double>, std::vector<Variant>, std::vector<ObjectPath>, Props,
               std::map<std::uint32_t, std::string>, std::map<std::string, Props>,
               std::map<ObjectPath, std::map<std::string, Props>>> (value);
  read_as_each<std::tuple<std::int32_t, std::string>,
               std::tuple<std::string, std::int32_t, ObjectPath>,
               std::tuple<std::tuple<std::string, std::uint32_t>>,
               std::vector<std::tuple<std::string, Variant>>,
               std::vector<std::vector<std::string>>,
               std::tuple<bool, std::vector<std::map<std::string, std::vector<Variant>>>>,
               std::tuple<std::string, Props, std::vector<std::string>>> (value);

  /* Handlers read values of their types only; signals arrive as tuples. */
  through_handlers (value);
  if (!g_variant_is_of_type (value, G_VARIANT_TYPE_TUPLE))
    {
      GVariant *tuple = boxed_reply (value);
      through_handlers (tuple);
      g_variant_unref (tuple);
    }

  g_variant_unref (value);
  g_variant_unref (raw);
  return 0;
}

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  halvix::fuzz::make_criticals_fatal ();
  return 0;
}
