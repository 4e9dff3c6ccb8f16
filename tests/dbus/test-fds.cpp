/* Unix file descriptors on a private bus: in method calls, a descriptor
 * sent is readable at the service, one received is the caller's, none is
 * left open over many calls, and handles that name no descriptor are
 * refused before sending or reported after the reply; a signal's are
 * found from its parameters while it is delivered.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace halvix::test;
using ::testing::HasSubstr;

// Checks the plugin's descriptor passing against a real service process. The Fds fixture starts
// the service and registers its first object under id 1, which the calls and the signal test then
// use. Its call method hides whether a call blocks or is asynchronous, so the parameterized tests
// run each scenario both ways. Leaks are found by counting the process's open descriptors before a
// scenario and waiting for the same count after it, so every list and duplicate a test obtains has
// to be released before that check.
HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

// Lets a unique_ptr own a GObject reference. unique_ptr does not call it for null, which
// g_object_unref would not accept.
struct ObjectUnref {
  void operator() (gpointer object) const { g_object_unref (object); }
};
using FdListPtr = std::unique_ptr<GUnixFDList, ObjectUnref>;

/* The read end of a pipe that holds @text and is then at its end. */
int
pipe_holding (const char *text)
{
  int ends[2];
  if (!g_unix_open_pipe (ends, FD_CLOEXEC, nullptr))
    return -1;
  // Written before anyone reads, so the text has to fit into the pipe's buffer.
  const ssize_t n = write (ends[1], text, std::strlen (text));
  // The reader sees the end of the text only once the write end is closed; otherwise ReadFd at the
  // service would wait forever.
  close (ends[1]);
  if (n < 0)
    {
      close (ends[0]);
      return -1;
    }
  return ends[0];
}

bool
is_open (int fd)
{
  // Asks for the descriptor's flags, which fails when the number is not open. A number closed and
  // reused since would still count as open.
  return fcntl (fd, F_GETFD) != -1;
}

/* A list holding the read end of a pipe with @text. */
FdListPtr
list_holding (const char *text)
{
  const int fd = pipe_holding (text);
  // The list adopts fd, so destroying the list closes it.
  FdListPtr list (g_unix_fd_list_new_from_array (&fd, 1)); /* takes fd */
  return list;
}

// Members are destroyed in reverse order: the plugin goes first, while the service and the main
// context still exist.
class Fds : public ::testing::Test {
 protected:
  MainContextScope context;
  ServiceProcess   service;
  ModePlugin       plugin;

  void SetUp () override
  {
    ASSERT_TRUE (service.start ());
    ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
    // Waits for the service to be reported up, so the tests do not start calling before that.
    ASSERT_TRUE (plugin.wait_ups (1));
  }

  /* The blocking call, or the asynchronous one waited for. */
  VariantPtr call (bool async, const char *method, GVariant *parameters, GUnixFDList *fds,
                   GUnixFDList **out_fds, GError **error)
  {
    // Here and in the finish call below, out_fds may be null when the caller does not want the
    // reply's descriptors.
    if (!async)
      return VariantPtr (halvix_plugin_dbus_method_call_with_unix_fd_list (
          plugin.get (), 1, method, parameters, fds, out_fds, error));
    GAsyncResult *result = nullptr;
    // The result is only lent to the callback, so it takes a reference. That keeps the result for
    // the finish call and is dropped after it. The pointer turning non-null is also what the wait
    // looks for.
    halvix_plugin_dbus_method_call_with_unix_fd_list_async (
        plugin.get (), 1, method, parameters, fds, nullptr,
        [] (GObject *, GAsyncResult *r, gpointer data) {
          *static_cast<GAsyncResult **> (data) = G_ASYNC_RESULT (g_object_ref (r));
        },
        &result);
    if (!wait_until ([&] { return result != nullptr; }, "the asynchronous reply"))
      return nullptr;
    VariantPtr reply (halvix_plugin_dbus_method_call_with_unix_fd_list_finish (
        plugin.get (), out_fds, result, error));
    g_object_unref (result);
    return reply;
  }
};

// The parameter is true for the asynchronous call.
class FdsBothWays : public Fds, public ::testing::WithParamInterface<bool> {};

TEST_P (FdsBothWays, ADescriptorSentIsReadAtTheServiceAndStaysTheCallers)
{
  // The list's only descriptor has index 0, which is the handle passed to ReadFd.
  FdListPtr fds = list_holding ("through the bus");
  GError *error = nullptr;
  GUnixFDList *none = nullptr;
  VariantPtr reply = call (GetParam (), "ReadFd", g_variant_new ("(h)", 0), fds.get (), &none,
                           &error);
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_EQ (print (reply.get ()), "('through the bus',)");
  EXPECT_EQ (none, nullptr); /* the reply carried none */

  /* A duplicate went: the caller's list and descriptor are as they were. */
  ASSERT_EQ (g_unix_fd_list_get_length (fds.get ()), 1);
  // Peeking gives the list's own descriptor. g_unix_fd_list_get would return a new duplicate,
  // which is open whatever happened to the original.
  EXPECT_TRUE (is_open (g_unix_fd_list_peek_fds (fds.get (), nullptr)[0]));
}

TEST_P (FdsBothWays, ADescriptorReceivedIsTheCallersAndUsable)
{
  const int before = open_descriptors ();
  GError *error = nullptr;
  GUnixFDList *received = nullptr;
  VariantPtr reply = call (GetParam (), "OpenPipe", g_variant_new ("(s)", "from the service"),
                           nullptr, &received, &error);
  ASSERT_NE (reply, nullptr) << error->message;
  ASSERT_NE (received, nullptr);
  // The received list belongs to the caller, so it is put under an owner before any assertion can
  // leave the test.
  FdListPtr owned (received);
  gint32 handle = -1;
  g_variant_get (reply.get (), "(h)", &handle);
  ASSERT_EQ (handle, 0);
  ASSERT_EQ (g_unix_fd_list_get_length (received), 1);
  // Returns a duplicate, so two descriptors are open now: this one, closed after reading, and the
  // list's own, closed by the reset. Both must be gone for the count at the end.
  const int fd = g_unix_fd_list_get (received, handle, nullptr);
  ASSERT_GE (fd, 0);
  EXPECT_EQ (read_all (fd), "from the service");
  close (fd);
  owned.reset ();

  /* Without a place for them, the reply's descriptors are closed. */
  reply = call (GetParam (), "OpenPipe", g_variant_new ("(s)", "dropped"), nullptr, nullptr,
                &error);
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_TRUE (descriptors_back_to (before));
}

/* Every way of passing descriptors, sync and async, sending and
 * receiving, with the reply's list taken or left: the process holds as
 * many descriptors after the calls as before. */
TEST_P (FdsBothWays, NoDescriptorIsLeftOpenOverManyCalls)
{
  const char *scale = g_getenv ("HALVIX_TEST_SCALE");
  // The scale divides the work: unset gives 10000 calls, 10 gives 1000. A value of 0 or one that
  // is no number counts as 1, which avoids a division by zero.
  const int calls = 10000 / std::max (1, scale != nullptr ? std::atoi (scale) : 1);
  const bool async = GetParam ();
  GError *error = nullptr;
  const int before = open_descriptors ();
  for (int i = 0; i < calls; i++)
    {
      GUnixFDList *received = nullptr;
      VariantPtr reply;
      switch (i % 3)
        {
        case 0:
          // The temporary list lives until the end of the whole statement. Since call waits for
          // the reply even in asynchronous mode, the list outlasts its use.
          reply = call (async, "ReadFd", g_variant_new ("(h)", 0), list_holding ("x").get (),
                        nullptr, &error);
          break;
        case 1:
          reply = call (async, "OpenPipe", g_variant_new ("(s)", "y"), nullptr, &received,
                        &error);
          // Drops the list and with it the received descriptor. Without this the test itself would
          // leak one in every third call.
          g_clear_object (&received);
          break;
        default:
          // Nobody takes the descriptor of this reply, so closing it is up to the plugin.
          reply = call (async, "OpenPipe", g_variant_new ("(s)", "z"), nullptr, nullptr, &error);
          break;
        }
      ASSERT_NE (reply, nullptr) << "call " << i << ": " << error->message;
    }
  // A kind of call that leaked one descriptor each time would leave more than 3000 open at full
  // scale.
  EXPECT_TRUE (descriptors_back_to (before)) << "after " << calls << " calls";
}

INSTANTIATE_TEST_SUITE_P (SyncAndAsync, FdsBothWays, ::testing::Bool (),
                          [] (const auto &p) { return p.param ? "Async" : "Sync"; });

/* ---- Signals ------------------------------------------------------------- */

/* Found from the parameters while the signal is delivered; afterwards the
 * parameters, even kept, name none. */
TEST_F (Fds, ASignalsDescriptorsAreFoundFromItsParametersWhileItIsDelivered)
{
  // State shared with the handler. kept doubles as the sign that the signal came.
  struct Seen {
    HalvixPluginDbus *plugin;
    std::string       texts;
    GVariant         *kept = nullptr;
  } seen{plugin.get (), "", nullptr};
  // Looks up the plugin's own record for id 1, the id given in SetUp, to reach its proxy. The
  // record is borrowed and not freed here.
  auto *record = static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin.get ()->connections, GINT_TO_POINTER (1)));
  ASSERT_NE (record, nullptr);
  // Connected straight to the proxy, so the handler runs during the delivery, when the descriptors
  // can be looked up.
  const gulong handler = g_signal_connect (
      record->method_proxy, "g-signal",
      G_CALLBACK (+[] (GDBusProxy *, const gchar *, const gchar *, GVariant *parameters,
                       gpointer data) {
        auto *s = static_cast<Seen *> (data);
        // The list comes with a reference that the handler drops below. If it is null, the loop
        // reads nothing, texts stays empty and the comparison after the wait fails.
        GUnixFDList *fds = halvix_plugin_dbus_signal_get_unix_fd_list (s->plugin, parameters);
        GVariantIter *handles;
        g_variant_get (parameters, "(ah)", &handles);
        gint32 handle;
        while (fds != nullptr && g_variant_iter_next (handles, "h", &handle))
          {
            // Another duplicate to close. Reading to the end finishes because the service closed
            // its write ends before sending.
            const int fd = g_unix_fd_list_get (fds, handle, nullptr);
            s->texts += read_all (fd) + ";";
            close (fd);
          }
        g_variant_iter_free (handles);
        g_clear_object (&fds);
        // The extra reference keeps the parameters valid after the delivery; it is released near
        // the end of the test.
        s->kept = g_variant_ref (parameters);
      }),
      &seen);
  const int before = open_descriptors ();
  ASSERT_TRUE (service.emit_pipes (object_path (0), "Piped", {"a", "b"}));
  ASSERT_TRUE (wait_until ([&] { return seen.kept != nullptr; }, "the signal"));
  g_signal_handler_disconnect (record->method_proxy, handler);
  EXPECT_EQ (seen.texts, "a;b;");

  GSource *poll = g_timeout_source_new (5);
  g_source_set_callback (poll, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                         nullptr);
  g_source_attach (poll, g_main_context_get_thread_default ());
  EXPECT_TRUE (wait_until (
      [&] {
        GUnixFDList *late = halvix_plugin_dbus_signal_get_unix_fd_list (plugin.get (), seen.kept);
        g_clear_object (&late);
        return late == nullptr;
      },
      "the signal's end"));
  g_source_destroy (poll);
  g_source_unref (poll);
  EXPECT_TRUE (descriptors_back_to (before));
  g_variant_unref (seen.kept);

  // Parameters that no signal delivered, here an empty array of handles, and a null pointer both
  // have to give no list.
  VariantPtr other (g_variant_ref_sink (g_variant_new ("(ah)", nullptr)));
  EXPECT_EQ (halvix_plugin_dbus_signal_get_unix_fd_list (plugin.get (), other.get ()), nullptr);
  EXPECT_EQ (halvix_plugin_dbus_signal_get_unix_fd_list (plugin.get (), nullptr), nullptr);
}

/* ---- Handles that name no descriptor -------------------------------------- */

struct OddReply {
  // Also the first part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the table.
  const char *what;
  const char *handles; /* the numbers of the reply's 'ah', as text */
  guint32     carried; /* descriptors the service sends with it */
  bool        fails;   /* G_IO_ERROR_INVALID_DATA */
};

// GoogleTest finds this by argument type, so it has to stay in the same namespace as the struct.
void
PrintTo (const OddReply &r, std::ostream *os)
{
  *os << r.what;
}

// A handle is valid from 0 up to one less than the number carried. With one descriptor, [0, 1]
// fails for its second handle, while [0, 0] passes because two handles may share a descriptor.
// Descriptors that no handle names are no error either.
const OddReply kOddReplies[] = {
    {"OneHandleNoDescriptor", "[0]", 0, true},
    {"SecondHandlePastTheOne", "[0, 1]", 1, true},
    {"NegativeHandle", "[-1]", 1, true},
    {"SameDescriptorTwice", "[0, 0]", 1, false},
    {"DescriptorsWithoutHandles", "@ai []", 2, false},
};

class OddReplies : public Fds, public ::testing::WithParamInterface<std::tuple<OddReply, bool>> {};

TEST_P (OddReplies, AHandlePastTheDescriptorsIsAnErrorAndClosesThem)
{
  const auto &[r, async] = GetParam ();
  const int before = open_descriptors ();
  GError *error = nullptr;
  GUnixFDList *received = nullptr;
  VariantPtr handles (g_variant_parse (G_VARIANT_TYPE ("ai"), r.handles, nullptr, nullptr, nullptr));
  ASSERT_NE (handles, nullptr);
  VariantPtr reply = call (async, "OddHandles", g_variant_new ("(@aiu)", handles.get (), r.carried),
                           nullptr, &received, &error);
  if (r.fails)
    {
      EXPECT_EQ (reply, nullptr);
      // A failed call hands out no list, so the test has nothing to release.
      EXPECT_EQ (received, nullptr);
      ASSERT_NE (error, nullptr);
      // Frees the error at the end of the block; error itself stays usable until then.
      ErrorPtr owned (error);
      EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA)) << error->message;
      EXPECT_THAT (error->message, HasSubstr ("but carries " + std::to_string (r.carried)));
    }
  else
    {
      ASSERT_NE (reply, nullptr) << error->message;
      ASSERT_NE (received, nullptr);
      // The whole list is handed over, including descriptors without a handle:
      // DescriptorsWithoutHandles expects 2.
      EXPECT_EQ (g_unix_fd_list_get_length (received), static_cast<gint> (r.carried));
      g_object_unref (received);
    }
  // In the failing cases that carried a descriptor, the test never got hold of it, so a matching
  // count shows that the plugin closed it.
  EXPECT_TRUE (descriptors_back_to (before));
}

// Five replies, each with both kinds of call, make ten tests. The suffix keeps the names of a pair
// apart.
INSTANTIATE_TEST_SUITE_P (
    Cases, OddReplies, ::testing::Combine (::testing::ValuesIn (kOddReplies), ::testing::Bool ()),
    [] (const auto &p) {
      return std::string (std::get<0> (p.param).what) + (std::get<1> (p.param) ? "Async" : "Sync");
    });

/* ---- Calls refused before sending ------------------------------------------ */

struct RefusedFds {
  const char *what;
  // Parsed without a given type, so the text must state its types itself, as in handle 0 or uint32
  // 0.
  const char *parameters; /* as text */
  int         carried;    /* descriptors in the list; -1: not a GUnixFDList */
  const char *message;
};

void
PrintTo (const RefusedFds &r, std::ostream *os)
{
  *os << r.what;
}

// HandleWithoutList passes an empty list, not a null one. In the nested case two descriptors allow
// handles 0 and 1, so the 2 inside the array is refused. Its signature does not fit ReadFd, which
// does not matter as the call must not be sent.
const RefusedFds kRefused[] = {
    {"HandleWithoutList", "(handle 0,)", 0, "name file descriptor 0 but the call carries 0"},
    {"HandlePastTheList", "(handle 1,)", 1, "name file descriptor 1 but the call carries 1"},
    {"NestedHandlePastTheList", "([handle 0, 2], uint32 0)", 2,
     "name file descriptor 2 but the call carries 2"},
    {"NotAnFdList", "(handle 0,)", -1, "must be a GUnixFDList"},
};

class RefusedCalls : public Fds,
                     public ::testing::WithParamInterface<std::tuple<RefusedFds, bool>> {};

TEST_P (RefusedCalls, ReturnInvalidArgumentAndSendNothing)
{
  const auto &[r, async] = GetParam ();
  FdListPtr fds (r.carried < 0 ? nullptr : g_unix_fd_list_new ());
  for (int i = 0; i < r.carried; i++)
    {
      const int fd = pipe_holding ("unread");
      // The list gets a duplicate, so the original is closed right after.
      g_unix_fd_list_append (fds.get (), fd, nullptr);
      close (fd);
    }
  // A valid GObject of the wrong class, passed through a cast where carried is -1, so the refusal
  // has to come from a type check at run time.
  GObject *other = static_cast<GObject *> (g_object_new (G_TYPE_OBJECT, nullptr));
  GUnixFDList *list = r.carried < 0 ? reinterpret_cast<GUnixFDList *> (other) : fds.get ();
  GError *error = nullptr;
  GUnixFDList *received = nullptr;
  VariantPtr parameters (g_variant_parse (nullptr, r.parameters, nullptr, nullptr, nullptr));
  ASSERT_NE (parameters, nullptr);
  VariantPtr reply = call (async, "ReadFd", parameters.get (), list, &received, &error);
  g_object_unref (other);
  EXPECT_EQ (reply, nullptr);
  EXPECT_EQ (received, nullptr);
  ASSERT_NE (error, nullptr);
  ErrorPtr owned (error);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << error->message;
  EXPECT_THAT (error->message, HasSubstr (r.message));

  /* Nothing reached the service. */
  VariantPtr calls (halvix_plugin_dbus_get_property (
      plugin.get (), 1, g_variant_new ("(ss)", kMethodInterface, "Calls"), nullptr));
  EXPECT_EQ (print (calls.get ()), "(<uint32 0>,)");
}

// Four refusals in both ways of calling make eight tests.
INSTANTIATE_TEST_SUITE_P (
    Cases, RefusedCalls, ::testing::Combine (::testing::ValuesIn (kRefused), ::testing::Bool ()),
    [] (const auto &p) {
      return std::string (std::get<0> (p.param).what) + (std::get<1> (p.param) ? "Async" : "Sync");
    });

}  // namespace
