/* python-dbusmock mocks: an empty mock or one from a template, run as a
 * service of the kit, started (waiting until it answers), killed and
 * restarted, and halvix_test_mock_call(), the one control call.
 *
 * The call lives here because starting needs it (a mock is up once it
 * answers one), so the mock's life and its call are one piece. The
 * dependency is one-way: mock-calls.cpp and mock-object-manager.cpp build
 * their wrappers on this file; nothing here calls them.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <glib/gstdio.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#ifndef HALVIX_TESTKIT_PYTHON
#error "HALVIX_TESTKIT_PYTHON must name the Python interpreter that has dbusmock"
#endif

using namespace halvix::testkit;

namespace {

// The environment variable wins over the interpreter fixed at build time; an empty value counts as
// unset.
const char *
python ()
{
  const char *override = g_getenv ("HALVIX_TESTKIT_PYTHON");
  return override != nullptr && override[0] != '\0' ? override : HALVIX_TESTKIT_PYTHON;
}

/* Asks python-dbusmock for a template's name, main object and main
 * interface, as its command line would choose them. */
bool
read_template (HalvixTestMock *mock, GError **error)
{
  // Prints one value per line in the order read below. The template is loaded in a process of its
  // own, so an error in it shows as a failed exit.
  static const char kScript[] =
      "import sys\n"
      "from dbusmock.mockobject import load_module, OBJECT_MANAGER_IFACE\n"
      "m = load_module(sys.argv[1])\n"
      "iface = getattr(m, 'MAIN_IFACE', None)\n"
      "if iface is None and getattr(m, 'IS_OBJECT_MANAGER', False):\n"
      "    iface = OBJECT_MANAGER_IFACE\n"
      "print(m.BUS_NAME); print(m.MAIN_OBJ); print(iface)\n";
  // The template's name is passed as sys.argv[1] and not pasted into the script, so it needs no
  // quoting.
  const char *argv[] = {python (), "-c", kScript, mock->template_name.c_str (), nullptr};
  char *out = nullptr;
  char *err = nullptr;
  int status = 0;
  // The flags ask for no search in PATH, so python() has to give the interpreter's path.
  if (!g_spawn_sync (nullptr, const_cast<char **> (argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                     nullptr, &out, &err, &status, error))
    return false;
  CharPtr out_owner (out), err_owner (err);
  // At most four parts: the three values and whatever follows them. With fewer than three the
  // output cannot be used.
  StrvPtr lines (g_strsplit (out, "\n", 4));
  // WEXITSTATUS() means something only after a normal exit, hence the order of the tests.
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0 || g_strv_length (lines.get ()) < 3)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "python-dbusmock has no template \"%s\" (%s -m dbusmock): %s",
                   mock->template_name.c_str (), python (), g_strstrip (err));
      return false;
    }
  // The fields are set only once all three lines are there, so a failed read leaves the mock as it
  // was.
  mock->bus_name = lines.get ()[0];
  mock->path = lines.get ()[1];
  mock->interface = lines.get ()[2];
  return true;
}

// The result is borrowed from the argument or from the mock. A template mock has no main path
// until read_template() has run.
const char *
object_path_or_main (const HalvixTestMock *mock, const char *path)
{
  return path != nullptr ? path : mock->path.c_str ();
}

// Builds the service once; later starts and restarts reuse it with the same command line and log
// directory.
bool
make_service (HalvixTestMock *mock, GError **error)
{
  if (mock->service != nullptr)
    return true;
  // The template is read first because the service needs the bus name, which a template mock does
  // not know before.
  if (!mock->template_name.empty () && !read_template (mock, error))
    return false;
  char *dir = halvix_test_make_temp_dir ("mock", error);
  if (dir == nullptr)
    return false;
  mock->log_dir = dir;
  g_free (dir);

  /* The call log goes to a file: on stdout it could fill the pipe. */
  const std::string log = mock->log_dir + "/calls.log";
  std::vector<const char *> argv = {python (), "-m", "dbusmock", "--system", "-l", log.c_str ()};
  // An empty template name marks a mock made by halvix_test_mock_new(), which gives its name, path
  // and interface on the command line. A template brings its own.
  if (mock->template_name.empty ())
    {
      argv.push_back (mock->bus_name.c_str ());
      argv.push_back (mock->path.c_str ());
      argv.push_back (mock->interface.c_str ());
    }
  else
    {
      argv.push_back ("-t");
      argv.push_back (mock->template_name.c_str ());
      if (!mock->parameters.empty ())
        {
          argv.push_back ("-p");
          argv.push_back (mock->parameters.c_str ());
        }
    }
  argv.push_back (nullptr);
  mock->service = service_new (nullptr, mock->bus, mock->bus_name.c_str (), argv.data ());
  return true;
}

}  // namespace

// Only stores the description; the process comes with halvix_test_mock_start(). The bus is used at
// the first start and has to be there still.
HalvixTestMock *
halvix_test_mock_new (HalvixTestBus *bus, const char *bus_name, const char *path,
                      const char *interface)
{
  g_return_val_if_fail (bus_name != nullptr && g_dbus_is_name (bus_name), nullptr);
  g_return_val_if_fail (path != nullptr && g_variant_is_object_path (path), nullptr);
  g_return_val_if_fail (interface != nullptr && g_dbus_is_interface_name (interface), nullptr);
  auto *mock = new HalvixTestMock ();
  mock->bus = bus;
  mock->bus_name = bus_name;
  mock->path = path;
  mock->interface = interface;
  return mock;
}

// The bus name, path and interface stay empty until the first start reads them from the template,
// so a wrong template name shows up there and not here.
HalvixTestMock *
halvix_test_mock_new_template (HalvixTestBus *bus, const char *template_name,
                               const char *parameters_json)
{
  g_return_val_if_fail (template_name != nullptr && template_name[0] != '\0', nullptr);
  auto *mock = new HalvixTestMock ();
  mock->bus = bus;
  mock->template_name = template_name;
  mock->parameters = parameters_json != nullptr ? parameters_json : "";
  return mock;
}

void
halvix_test_mock_free (HalvixTestMock *mock)
{
  if (mock == nullptr)
    return;
  // The service goes before its log, since its process has the log file open while it runs.
  halvix_test_service_free (mock->service);
  if (!mock->log_dir.empty ())
    {
      g_remove ((mock->log_dir + "/calls.log").c_str ());
      g_rmdir (mock->log_dir.c_str ());
    }
  delete mock;
}

GVariant *
halvix_test_mock_call (HalvixTestMock *mock, const char *path, const char *method,
                       GVariant *args, GError **error)
{
  VariantPtr owned_args = take_variant (args);
  g_return_val_if_fail (mock != nullptr && method != nullptr, nullptr);
  // A mock that was never started has no service, so this test also guards the uses of it below.
  if (!halvix_test_mock_is_running (mock))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "The mock %s is not running (calling %s)",
                   mock->bus_name.c_str (), method);
      return nullptr;
    }
  /* To the unique name: the mock's own process, even while a replacement
   * takes the well-known name. */
  GError *local = nullptr;
  // No reply type is asked for, so a reply of any shape comes through and callers must check it.
  // NO_AUTO_START keeps the bus from launching a service for the call.
  GVariant *reply = g_dbus_connection_call_sync (
      halvix_test_service_get_connection (mock->service),
      halvix_test_service_get_unique_name (mock->service), object_path_or_main (mock, path),
      HALVIX_TEST_MOCK_INTERFACE, method, owned_args.get (), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, &local);
  if (reply == nullptr)
    {
      // Cuts the GDBus prefix with the remote error's name from the message. Callers see
      // G_IO_ERROR_FAILED whatever the mock raised, so they can tell failures apart by the text
      // alone.
      g_dbus_error_strip_remote_error (local);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Mock call %s on %s failed: %s", method,
                   object_path_or_main (mock, path), local->message);
      g_error_free (local);
    }
  return reply;
}

// Does nothing for a mock that runs already. On FALSE the error is set, and the mock can be
// started again.
gboolean
halvix_test_mock_start (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  if (halvix_test_mock_is_running (mock))
    return TRUE;
  if (!make_service (mock, error) || !halvix_test_service_start (mock->service, error))
    return false;
  /* The name is taken before a template has made its objects; the mock
   * answers calls only once it has. */
  GVariant *calls = halvix_test_mock_call (mock, nullptr, "GetCalls", nullptr, error);
  if (calls == nullptr)
    {
      // A process that runs but does not answer is killed, so a failed start leaves no half-ready
      // mock behind.
      halvix_test_mock_kill (mock);
      return FALSE;
    }
  g_variant_unref (calls);
  return TRUE;
}

// SIGKILL gives the process no chance to clean up. The mock itself stays and can be started again;
// one without a service is left alone.
void
halvix_test_mock_kill (HalvixTestMock *mock)
{
  g_return_if_fail (mock != nullptr);
  if (mock->service != nullptr)
    halvix_test_service_kill (mock->service, SIGKILL);
}

// The new process knows nothing of objects, properties or holds added by control calls, so a test
// has to set them up again.
gboolean
halvix_test_mock_restart (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  halvix_test_mock_kill (mock);
  return halvix_test_mock_start (mock, error);
}

gboolean
halvix_test_mock_is_running (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  return mock->service != nullptr && halvix_test_service_is_running (mock->service);
}

// 0 means that no service was ever made.
GPid
halvix_test_mock_get_pid (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, 0);
  return mock->service != nullptr ? halvix_test_service_get_pid (mock->service) : 0;
}

// For a template mock the name is known only after the first start.
const char *
halvix_test_mock_get_bus_name (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, nullptr);
  return or_null (mock->bus_name);
}

const char *
halvix_test_mock_get_path (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, nullptr);
  return or_null (mock->path);
}

const char *
halvix_test_mock_get_interface (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, nullptr);
  return or_null (mock->interface);
}
