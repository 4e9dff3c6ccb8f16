/* halvix-testkit-codegen.hpp — what the mock headers of halvix-codegen
 * call: typed signal emission and property changes over the kit's generic
 * mock calls, and the owner of a mock made from a generated template.
 *
 * A generated NAME-mock.hpp includes this; a test has no need to. Header
 * only; C++17 and later, with or without exceptions and RTTI.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef HALVIX_TESTKIT_CODEGEN_HPP
#define HALVIX_TESTKIT_CODEGEN_HPP

#include <halvix-testkit.h>
#include <halvix.hpp>

#include <glib/gstdio.h>

#include <string>
#include <tuple>

namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {
namespace codegen {

/* Emits signal @name with @values, converted to the signal's owned types
 * T... (and so to its D-Bus signature) first. */
template <class... T, class... A>
bool
mock_emit (HalvixTestMock *mock, const char *path, const char *interface_name, const char *name,
           GError **error, const A &...values)
{
  static_assert (sizeof... (T) == sizeof... (A), "halvix: one value per signal argument");
  const Variant args = Variant::of (std::tuple<T...> (values...));
  if (!args)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   "An argument of signal %s has no D-Bus value", name);
      return false;
    }
  return halvix_test_mock_emit_signal (mock, path, interface_name, name, args.get (), error) !=
         FALSE;
}

/* Sets property @name to @value, as a T (the property's owned type). */
template <class T, class A>
bool
mock_set (HalvixTestMock *mock, const char *path, const char *interface_name, const char *name,
          const A &value, GError **error)
{
  const Variant boxed = Variant::of (T (value));
  if (!boxed)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   "The value of property %s has no D-Bus value", name);
      return false;
    }
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add (&builder, "{sv}", name, boxed.get ());
  return halvix_test_mock_set_properties (mock, path, interface_name,
                                          g_variant_builder_end (&builder), error) != FALSE;
}

/* A mock started from a template's text: the text goes to a file of its
 * own (python-dbusmock loads templates from files), removed with the
 * mock. */
class MockFile {
 public:
  MockFile (const char *source, HalvixTestBus *bus, const char *parameters_json)
  {
    GError *error = nullptr;
    char *dir = halvix_test_make_temp_dir ("codegen-mock", &error);
    if (dir == nullptr)
      {
        g_critical ("halvix: no directory for a mock template: %s", error->message);
        g_error_free (error);
        return;
      }
    dir_ = dir;
    g_free (dir);
    file_ = dir_ + "/template.py";
    if (!g_file_set_contents (file_.c_str (), source, -1, &error))
      {
        g_critical ("halvix: could not write %s: %s", file_.c_str (), error->message);
        g_error_free (error);
        return;
      }
    mock_ = halvix_test_mock_new_template (bus, file_.c_str (), parameters_json);
  }
  ~MockFile ()
  {
    halvix_test_mock_free (mock_);
    if (!file_.empty ())
      g_remove (file_.c_str ());
    if (!dir_.empty ())
      g_rmdir (dir_.c_str ());
  }
  MockFile (const MockFile &) = delete;
  MockFile &operator= (const MockFile &) = delete;

  HalvixTestMock *mock () const noexcept { return mock_; }
  bool start (GError **error)
  {
    if (mock_ == nullptr)
      {
        g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                             "The mock's template could not be written");
        return false;
      }
    return halvix_test_mock_start (mock_, error) != FALSE;
  }

 private:
  std::string     dir_;
  std::string     file_;
  HalvixTestMock *mock_ = nullptr;
};

}  // namespace codegen
}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_TESTKIT_CODEGEN_HPP */
