/* halvix-test-service: the D-Bus service the D-Bus tests talk to.
 *
 *   halvix-test-service --address ADDRESS --name NAME [--objects N]
 *
 * Connects to the bus at ADDRESS, exports N objects (see harness.h for
 * their interfaces) and a control object, then asks for NAME, queueing
 * behind an earlier owner if there is one. Signals are emitted only while
 * the name is owned. Exits on the control call Exit, on SIGTERM or SIGINT,
 * and when the bus connection closes. SIGUSR1 makes it emit Tick (u n,
 * counting from 0) on its first object at once, past any bus round trip.
 * The methods that pass file descriptors read the one sent (ReadFd), send
 * the read end of a pipe holding a text (OpenPipe), and send handles
 * with as many descriptors as asked, whether or not they match
 * (OddHandles), and send back what came (EchoFds).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <gio/gio.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Serves scripted objects from a single GLib main loop. main connects, exports the objects through
// register_objects and only then calls own_name, so a client that sees the name appear finds the
// objects in place. GDBus checks incoming calls against the XML below before methods_call or
// control_call runs, which is why those unpack their arguments without type checks. One Service in
// main carries the state the callbacks share: owned decides whether signals may go out, and
// pending_acquire holds a call that on_name_acquired answers later. After the loop ends, main
// undoes the setup and closes the connection last.
constexpr char kIntrospection[] = R"(
<node>
  <interface name='org.halvix.Test.Methods'>
    <method name='Echo'>
      <arg type='s' name='text' direction='in'/>
      <arg type='i' name='number' direction='in'/>
      <arg type='s' name='text' direction='out'/>
      <arg type='i' name='number' direction='out'/>
      <arg type='o' name='path' direction='out'/>
    </method>
    <method name='Fail'>
      <arg type='s' name='message' direction='in'/>
    </method>
    <method name='Nothing'/>
    <method name='Slow'>
      <arg type='u' name='milliseconds' direction='in'/>
    </method>
    <method name='ReadFd'>
      <arg type='h' name='fd' direction='in'/>
      <arg type='s' name='text' direction='out'/>
    </method>
    <method name='OpenPipe'>
      <arg type='s' name='text' direction='in'/>
      <arg type='h' name='fd' direction='out'/>
    </method>
    <method name='EchoFds'>
      <arg type='a(sh)' name='named' direction='in'/>
      <arg type='a(sh)' name='named' direction='out'/>
    </method>
    <method name='OddHandles'>
      <arg type='ai' name='handles' direction='in'/>
      <arg type='u' name='carried' direction='in'/>
      <arg type='ah' name='handles' direction='out'/>
    </method>
    <signal name='Changed'>
      <arg type='s' name='key'/>
      <arg type='s' name='value'/>
    </signal>
    <signal name='Tick'>
      <arg type='u' name='count'/>
    </signal>
    <property name='Name' type='s' access='read'/>
    <property name='Calls' type='u' access='read'/>
  </interface>
  <interface name='org.halvix.Test.Other'>
    <signal name='Changed'>
      <arg type='s' name='key'/>
      <arg type='s' name='value'/>
    </signal>
  </interface>
  <interface name='org.halvix.Test.Control'>
    <method name='Emit'>
      <arg type='o' name='path' direction='in'/>
      <arg type='s' name='interface' direction='in'/>
      <arg type='s' name='signal' direction='in'/>
      <arg type='v' name='args' direction='in'/>
      <arg type='u' name='count' direction='in'/>
    </method>
    <method name='EmitCounted'>
      <arg type='o' name='path' direction='in'/>
      <arg type='s' name='interface' direction='in'/>
      <arg type='s' name='signal' direction='in'/>
      <arg type='u' name='count' direction='in'/>
    </method>
    <method name='EmitPipes'>
      <arg type='o' name='path' direction='in'/>
      <arg type='s' name='signal' direction='in'/>
      <arg type='as' name='texts' direction='in'/>
    </method>
    <method name='ReleaseName'/>
    <method name='AcquireName'/>
    <method name='Flap'>
      <arg type='u' name='count' direction='in'/>
    </method>
    <method name='Ping'/>
    <method name='Exit'/>
  </interface>
</node>
)";

// Error name that callers see for failures answered with return_dbus_error. Errors built as a
// GError with a G_DBUS_ERROR code travel under the org.freedesktop.DBus.Error names instead.
constexpr char kErrorName[] = "org.halvix.Test.Error.Failed";
// Path of the control object and also the prefix of the test objects, the first of which is
// /org/halvix/Test/Object0.
constexpr char kControlPath[] = "/org/halvix/Test";

// register_objects hands the address of each element to GDBus as user data, so an object must not
// move while it is registered.
struct TestObject {
  std::string path;
  std::string name; /* last element of the path */
  // Incremented for each method call that reaches methods_call, failing ones included. Reading
  // properties leaves it alone.
  guint32     calls = 0;
};

// Plain state without a destructor: main creates it on its stack and releases the GLib members by
// hand. Callbacks keep a raw pointer to it, so it has to outlive the main loop.
struct Service {
  GMainLoop             *loop = nullptr;
  GDBusConnection       *connection = nullptr;
  GDBusNodeInfo         *node = nullptr;
  std::string            bus_name;
  // Non-zero from the request for the name until it is given up, thus also while merely queued;
  // owned tells whether the name is really held.
  guint                  own_id = 0;
  bool                   owned = false;
  // The AcquireName call still waiting for its reply, or null. There is room for one at a time.
  GDBusMethodInvocation *pending_acquire = nullptr;
  // Filled before registration and not resized afterwards, because growth would invalidate the
  // addresses GDBus holds.
  std::vector<TestObject> objects;
  std::vector<guint>      registrations;
};

/* ---- Name ownership ------------------------------------------------------- */

void
on_name_acquired (GDBusConnection *, const gchar *, gpointer data)
{
  auto *service = static_cast<Service *> (data);
  service->owned = true;
  // The first acquisition, started by main, has no call to answer. The field is emptied as the
  // reply is sent because the reply consumes the invocation, and a pointer left behind would be
  // answered again at exit.
  if (service->pending_acquire != nullptr)
    g_dbus_method_invocation_return_value (g_steal_pointer (&service->pending_acquire), nullptr);
}

void
on_name_lost (GDBusConnection *, const gchar *, gpointer data)
{
  // own_id stays set, so a request that is queued on the bus can still win the name later and set
  // owned again.
  static_cast<Service *> (data)->owned = false;
}

/* Queues behind an earlier owner (one that is still going away). */
void
own_name (Service *service)
{
  // Returns before the bus has answered. The handlers run later from the main loop, so own_id is
  // stored before either of them can run.
  service->own_id = g_bus_own_name_on_connection (
      service->connection, service->bus_name.c_str (), G_BUS_NAME_OWNER_FLAGS_NONE,
      on_name_acquired, on_name_lost, service, nullptr);
}

/* g_bus_unown_name releases the name synchronously. */
void
unown_name (Service *service)
{
  // An id of 0 is not valid for g_bus_unown_name. The test makes a second release harmless, as
  // when main calls this after ReleaseName or Flap.
  if (service->own_id != 0)
    g_bus_unown_name (service->own_id);
  service->own_id = 0;
  // Cleared here instead of waiting for on_name_lost, so an Emit handled right after this is
  // already refused.
  service->owned = false;
}

/* Gives the name up, then takes and releases it @count times back to
 * back, each bus call awaited: the watchers see the owner come and go
 * while they are still busy with the previous change. Leaves the name
 * released. */
bool
flap_name (Service *service, guint32 count, GError **error)
{
  // The ownership managed by GDBus has to end first. While the connection still holds the name,
  // RequestName would answer 4 (already owner) and the first round would fail.
  unown_name (service);
  const gchar *name = service->bus_name.c_str ();
  // A count of 3 gives three appearances, each followed by a disappearance. A count of 0 only
  // gives the name up.
  for (guint32 i = 0; i < count; i++)
    {
      // Blocks this thread, so no other incoming call is handled between the rounds. With
      // DO_NOT_QUEUE a name held elsewhere is answered at once and does not leave a queued request
      // behind.
      GVariant *reply = g_dbus_connection_call_sync (
          service->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "RequestName",
          g_variant_new ("(su)", name, guint32{G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE}),
          G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
      if (reply == nullptr)
        return false;
      guint32 result;
      g_variant_get (reply, "(u)", &result);
      g_variant_unref (reply);
      // Another owner gives 3 here. Nothing was obtained in that case, so the early return has
      // nothing to release.
      if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */)
        {
          g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                       "RequestName answered %u: another process owns the name", result);
          return false;
        }
      // Waiting for this reply makes sure the name is free before the next round asks for it.
      reply = g_dbus_connection_call_sync (
          service->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "ReleaseName", g_variant_new ("(s)", name),
          G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
      if (reply == nullptr)
        return false;
      g_variant_unref (reply);
    }
  return true;
}

/* ---- The test objects ----------------------------------------------------- */

/* ReadFd: the text the descriptor of handle h gives until its end. */
void
read_fd (GVariant *parameters, GDBusMethodInvocation *invocation)
{
  // A handle is an index into the message's descriptor list and not a descriptor number: 0 means
  // the first one carried.
  gint32 handle = -1;
  g_variant_get (parameters, "(h)", &handle);
  GUnixFDList *fds = g_dbus_message_get_unix_fd_list (g_dbus_method_invocation_get_message (invocation));
  GError *error = nullptr;
  // The list is null when the message carried no descriptors. g_unix_fd_list_get returns a
  // duplicate, which this function has to close itself.
  const int fd = fds != nullptr ? g_unix_fd_list_get (fds, handle, &error) : -1;
  if (fd < 0)
    {
      g_dbus_method_invocation_return_dbus_error (invocation, kErrorName,
                                                  error != nullptr ? error->message
                                                                   : "No descriptor came");
      g_clear_error (&error);
      return;
    }
  std::string text;
  char buffer[256];
  ssize_t n;
  // Ends when each copy of the write end is closed, and blocks the main loop until then. A text of
  // 300 bytes may come as 256, then 44, then 0 for the end.
  while ((n = read (fd, buffer, sizeof buffer)) > 0)
    text.append (buffer, static_cast<std::size_t> (n));
  close (fd);
  g_dbus_method_invocation_return_value (invocation, g_variant_new ("(s)", text.c_str ()));
}

/* OpenPipe: the read end of a pipe that holds the text, then its end. */
void
open_pipe (GVariant *parameters, GDBusMethodInvocation *invocation)
{
  // Borrowed from parameters, which the invocation keeps alive; no free is needed.
  const gchar *text;
  g_variant_get (parameters, "(&s)", &text);
  int ends[2];
  if (!g_unix_open_pipe (ends, FD_CLOEXEC, nullptr))
    {
      g_dbus_method_invocation_return_dbus_error (invocation, kErrorName, "No pipe");
      return;
    }
  // Nobody reads yet, so a text larger than the pipe's buffer would block the service here. Texts
  // have to stay small.
  const ssize_t written = write (ends[1], text, strlen (text));
  // Without this close the receiver would read the text and then wait for an end that does not
  // come.
  close (ends[1]);
  // The list adopts ends[0] without duplicating it, so there is no close of it here. The unref at
  // the end drops this function's hold, while the reply message keeps its own reference to the
  // list.
  GUnixFDList *fds = g_unix_fd_list_new_from_array (&ends[0], 1); /* takes it */
  if (written < 0)
    g_dbus_method_invocation_return_dbus_error (invocation, kErrorName, "Could not write");
  else
    g_dbus_method_invocation_return_value_with_unix_fd_list (invocation, g_variant_new ("(h)", 0),
                                                             fds);
  g_object_unref (fds);
}

/* OddHandles: the numbers given as handles, with as many descriptors as
 * asked. */
void
odd_handles (GVariant *parameters, GDBusMethodInvocation *invocation)
{
  // Allocated by g_variant_get for the array and freed after the loop.
  GVariantIter *numbers;
  guint32 carried;
  g_variant_get (parameters, "(aiu)", &numbers, &carried);
  GVariantBuilder handles;
  g_variant_builder_init (&handles, G_VARIANT_TYPE ("ah"));
  gint32 number;
  // The numbers are copied unchecked, negative ones too. For [0, 1] with one descriptor carried,
  // handle 1 names nothing, which is the kind of reply the caller's side is tested with.
  while (g_variant_iter_next (numbers, "i", &number))
    g_variant_builder_add (&handles, "h", number);
  g_variant_iter_free (numbers);
  GUnixFDList *fds = g_unix_fd_list_new ();
  // Only the number of descriptors matters, so /dev/null will do. The append duplicates fd, hence
  // the close of the original in each round.
  for (guint32 i = 0; i < carried; i++)
    {
      const int fd = open ("/dev/null", O_RDONLY | O_CLOEXEC);
      g_unix_fd_list_append (fds, fd, nullptr);
      close (fd);
    }
  // With carried 0 the reply gets no list at all, not an empty one. Packing the tuple also
  // consumes the builder, so it needs no clearing.
  g_dbus_method_invocation_return_value_with_unix_fd_list (
      invocation, g_variant_new ("(ah)", &handles), carried > 0 ? fds : nullptr);
  g_object_unref (fds);
}

// One function serves all test objects; data tells which was called. Each branch must see to
// exactly one answer, at once or later, because answering consumes the invocation.
void
methods_call (GDBusConnection *, const gchar *, const gchar *object_path, const gchar *,
              const gchar *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
              gpointer data)
{
  auto *object = static_cast<TestObject *> (data);
  // Counted before the dispatch, so a call that ends in an error counts too. A test can read 0 as
  // proof that no call arrived.
  object->calls++;

  // GDBus refuses methods that the XML does not declare, so what falls through to the last branch
  // is Nothing, which gets an empty reply.
  if (g_strcmp0 (method_name, "Echo") == 0)
    {
      const gchar *text;
      gint32 number;
      g_variant_get (parameters, "(&si)", &text, &number);
      // The path is added so that the caller can tell which object answered.
      g_dbus_method_invocation_return_value (
          invocation, g_variant_new ("(sio)", text, number, object_path));
    }
  else if (g_strcmp0 (method_name, "Fail") == 0)
    {
      const gchar *message;
      g_variant_get (parameters, "(&s)", &message);
      g_dbus_method_invocation_return_dbus_error (invocation, kErrorName, message);
    }
  else if (g_strcmp0 (method_name, "ReadFd") == 0)
    read_fd (parameters, invocation);
  else if (g_strcmp0 (method_name, "OpenPipe") == 0)
    open_pipe (parameters, invocation);
  else if (g_strcmp0 (method_name, "EchoFds") == 0)
    g_dbus_method_invocation_return_value_with_unix_fd_list (
        invocation, g_variant_ref (parameters),
        g_dbus_message_get_unix_fd_list (g_dbus_method_invocation_get_message (invocation)));
  else if (g_strcmp0 (method_name, "OddHandles") == 0)
    odd_handles (parameters, invocation);
  else if (g_strcmp0 (method_name, "Slow") == 0)
    {
      guint32 milliseconds;
      g_variant_get (parameters, "(u)", &milliseconds);
      // The reply comes from a timer, which leaves the main loop free for other calls. Many Slow
      // calls can therefore wait at the same time, as the call limit test needs for its 140. The
      // invocation stays valid until it is answered.
      g_timeout_add (milliseconds, [] (gpointer pending) -> gboolean {
        g_dbus_method_invocation_return_value (static_cast<GDBusMethodInvocation *> (pending),
                                               nullptr);
        // The timer must fire only once, since the first reply has consumed the invocation.
        return G_SOURCE_REMOVE;
      }, invocation);
    }
  else
    g_dbus_method_invocation_return_value (invocation, nullptr);
}

// The new value is handed over to GDBus. A null return has to come with error set.
GVariant *
methods_get_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                      const gchar *property_name, GError **error, gpointer data)
{
  const auto *object = static_cast<const TestObject *> (data);
  if (g_strcmp0 (property_name, "Name") == 0)
    return g_variant_new_string (object->name.c_str ());
  if (g_strcmp0 (property_name, "Calls") == 0)
    return g_variant_new_uint32 (object->calls);
  // GDBus checks names against the XML first, so this is reached only if a readable property is
  // declared there without a branch here.
  g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
               property_name);
  return nullptr;
}

// The null entry is the property setter, not needed because both properties are read-only.
const GDBusInterfaceVTable kMethodsVTable = {methods_call, methods_get_property, nullptr, {}};
// For an interface that declares only a signal: there are no calls or properties to handle.
const GDBusInterfaceVTable kNoVTable = {nullptr, nullptr, nullptr, {}};

/* ---- Control -------------------------------------------------------------- */

bool
emit (Service *service, const gchar *path, const gchar *interface, const gchar *signal,
      GVariant *args, GError **error)
{
  // A null destination broadcasts the signal. args has to be a tuple; a floating one is consumed,
  // while one the caller holds a reference to can be passed again.
  return g_dbus_connection_emit_signal (service->connection, nullptr, path, interface, signal,
                                        args, error);
}

/* EmitPipes: signal (ah) of the method interface from path, one pipe
 * per text, holding it. */
void
emit_pipes (Service *service, GVariant *parameters, GError **error)
{
  // Both strings are borrowed from parameters; the iterator for the texts is allocated and has to
  // be freed.
  const gchar *path, *signal;
  GVariantIter *texts;
  g_variant_get (parameters, "(&o&sas)", &path, &signal, &texts);
  GUnixFDList *fds = g_unix_fd_list_new ();
  GVariantBuilder handles;
  g_variant_builder_init (&handles, G_VARIANT_TYPE ("ah"));
  const gchar *text;
  while (g_variant_iter_next (texts, "&s", &text))
    {
      int ends[2];
      // A failure leaves the reason in error and stops the loop, after which the message is built
      // but not sent. The caller must pass a non-null error that points to null, because it is
      // read again before sending.
      if (!g_unix_open_pipe (ends, FD_CLOEXEC, error))
        break;
      const ssize_t written = write (ends[1], text, strlen (text));
      close (ends[1]);
      // The append duplicates the read end and returns its index, which is the handle the signal
      // must carry: texts a and b get handles 0 and 1.
      g_variant_builder_add (&handles, "h", g_unix_fd_list_append (fds, ends[0], nullptr));
      // The list has its own duplicate, so leaving this one open would leak a descriptor per text.
      close (ends[0]);
      (void) written;
    }
  g_variant_iter_free (texts);
  // Built by hand because g_dbus_connection_emit_signal has no argument for a descriptor list.
  GDBusMessage *message = g_dbus_message_new_signal (path, "org.halvix.Test.Methods", signal);
  // Consumes the builder on the failure path as well, so unreferencing the message is enough to
  // free it.
  g_dbus_message_set_body (message, g_variant_new ("(ah)", &handles));
  g_dbus_message_set_unix_fd_list (message, fds);
  if (*error == nullptr)
    g_dbus_connection_send_message (service->connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                    nullptr, error);
  g_object_unref (message);
  g_object_unref (fds);
}

void
control_call (GDBusConnection *, const gchar *, const gchar *, const gchar *,
              const gchar *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
              gpointer data)
{
  auto *service = static_cast<Service *> (data);
  // The prefix covers Emit, EmitCounted and EmitPipes. A new emitting method gets the ownership
  // check only if its name starts the same way.
  const bool emitting = g_str_has_prefix (method_name, "Emit");

  // Subscribers that match on the well-known name would not get a signal sent while the name is
  // not held. The error tells the test so, where it might otherwise wait in vain.
  if (emitting && !service->owned)
    {
      g_dbus_method_invocation_return_dbus_error (invocation, kErrorName,
                                                  "The service does not own its name");
      return;
    }

  // The branches leave a failure here, and the end of the function sends the one reply. Only
  // AcquireName, when it starts a request, returns without it.
  GError *error = nullptr;
  if (g_strcmp0 (method_name, "Emit") == 0)
    {
      const gchar *path, *interface, *signal;
      GVariant *args;
      guint32 count;
      g_variant_get (parameters, "(&o&s&svu)", &path, &interface, &signal, &args, &count);
      // The body of a D-Bus message is a tuple, so ('a', 'b') is accepted and a bare 'a' is
      // refused. The error also keeps the loop below from running.
      if (!g_variant_is_of_type (args, G_VARIANT_TYPE_TUPLE))
        g_set_error_literal (&error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                             "args must be a tuple");
      // args is a full reference from unpacking the variant, so each round can send the same
      // value. It is released once after the loop.
      for (guint32 i = 0; error == nullptr && i < count; i++)
        emit (service, path, interface, signal, args, &error);
      g_variant_unref (args);
    }
  else if (g_strcmp0 (method_name, "EmitCounted") == 0)
    {
      const gchar *path, *interface, *signal;
      guint32 count;
      g_variant_get (parameters, "(&o&s&su)", &path, &interface, &signal, &count);
      // Each signal gets a fresh tuple that emit consumes. A count of 3 sends 0, 1 and 2, so a
      // receiver can check order and gaps.
      for (guint32 i = 0; error == nullptr && i < count; i++)
        emit (service, path, interface, signal, g_variant_new ("(u)", i), &error);
    }
  else if (g_strcmp0 (method_name, "EmitPipes") == 0)
    emit_pipes (service, parameters, &error);
  else if (g_strcmp0 (method_name, "ReleaseName") == 0)
    unown_name (service);
  else if (g_strcmp0 (method_name, "AcquireName") == 0)
    {
      // own_id is also set while a request is queued, so a second request is refused in that state
      // too.
      if (service->own_id == 0 && service->pending_acquire == nullptr)
        {
          // The reply is held back until the name is really owned, however long the queue takes.
          // Returning early matters: the common reply below would consume the invocation that
          // on_name_acquired still needs.
          service->pending_acquire = invocation;
          own_name (service);
          return; /* answered by on_name_acquired */
        }
      g_set_error_literal (&error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                           "The name is owned or asked for already");
    }
  else if (g_strcmp0 (method_name, "Flap") == 0)
    {
      guint32 count;
      g_variant_get (parameters, "(u)", &count);
      // The reply goes out after the last round. The name is released then, so a test has to call
      // AcquireName before it can emit again.
      flap_name (service, count, &error);
    }
  else if (g_strcmp0 (method_name, "Exit") == 0)
    g_main_loop_quit (service->loop);

  // Ping matches no branch and gets the empty reply. Exit does as well: quitting takes effect once
  // control is back in the loop, so its reply is queued first.
  if (error != nullptr)
    g_dbus_method_invocation_take_error (invocation, error);
  else
    g_dbus_method_invocation_return_value (invocation, nullptr);
}

const GDBusInterfaceVTable kControlVTable = {control_call, nullptr, nullptr, {}};

/* ---- Setup ---------------------------------------------------------------- */

bool
register_objects (Service *service, GError **error)
{
  // These belong to the node and are not freed here. The names must match the XML, or the lookup
  // gives null.
  GDBusInterfaceInfo *methods = g_dbus_node_info_lookup_interface (service->node,
                                                                   "org.halvix.Test.Methods");
  GDBusInterfaceInfo *other = g_dbus_node_info_lookup_interface (service->node,
                                                                 "org.halvix.Test.Other");
  GDBusInterfaceInfo *control = g_dbus_node_info_lookup_interface (service->node,
                                                                   "org.halvix.Test.Control");

  // By reference, because the address of the element itself becomes the user data.
  for (TestObject &object : service->objects)
    {
      // Both interfaces sit on the same path and both have a signal Changed, so only the interface
      // name tells the two signals apart.
      for (auto [info, vtable] : {std::pair{methods, &kMethodsVTable}, {other, &kNoVTable}})
        {
          const guint id = g_dbus_connection_register_object (
              service->connection, object.path.c_str (), info, vtable, &object, nullptr, error);
          if (id == 0)
            return false;
          // Ids are kept as they come, so after a failure halfway main can still unregister the
          // earlier ones. Three objects give 3 * 2 + 1 = 7 ids in the end.
          service->registrations.push_back (id);
        }
    }
  // The user data is the Service here and not a TestObject. It has to agree with the cast in
  // control_call.
  const guint id = g_dbus_connection_register_object (service->connection, kControlPath, control,
                                                      &kControlVTable, service, nullptr, error);
  if (id == 0)
    return false;
  service->registrations.push_back (id);
  return true;
}

gboolean
on_quit_signal (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  // Keeps the source installed, since main removes it by its id and that id must still exist then.
  return G_SOURCE_CONTINUE;
}

void
on_closed (GDBusConnection *, gboolean, GError *, gpointer loop)
{
  // Takes the loop as its data, which is also what main uses to find and disconnect this handler.
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
}

/* Sent with no message of the bus in between: a test learns about the
 * plugin's readiness from its own slots and asks for a signal this way. */
gboolean
on_tick_signal (gpointer data)
{
  auto *service = static_cast<Service *> (data);
  // Advances only when a Tick is emitted. A SIGUSR1 that comes while the name is not owned uses up
  // no number, so the emitted counts run 0, 1, 2 without gaps.
  static guint32 n = 0;
  // The list is empty when the service was started with --objects 0. GLib runs this from the main
  // loop and not inside the signal handler, so calling GDBus here is allowed.
  if (service->owned && !service->objects.empty ())
    emit (service, service->objects[0].path.c_str (), "org.halvix.Test.Methods", "Tick",
          g_variant_new ("(u)", n++), nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Exit status 2 means unusable arguments, 1 a failed connection or registration, 0 a normal end.
int
main (int argc, char **argv)
{
  gchar *address = nullptr;
  gchar *bus_name = nullptr;
  gint n_objects = 3;
  const GOptionEntry entries[] = {
      {"address", 0, 0, G_OPTION_ARG_STRING, &address, "Bus address", "ADDRESS"},
      {"name", 0, 0, G_OPTION_ARG_STRING, &bus_name, "Well-known name to own", "NAME"},
      {"objects", 0, 0, G_OPTION_ARG_INT, &n_objects, "Number of objects", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GError *error = nullptr;
  GOptionContext *options = g_option_context_new ("- D-Bus service for the libhalvix tests");
  g_option_context_add_main_entries (options, entries, nullptr);
  const bool parsed = g_option_context_parse (options, &argc, &argv, &error);
  g_option_context_free (options);
  // Unique names such as :1.5 are given out by the bus and cannot be requested. Zero objects is
  // valid and leaves only the control object. If parsing succeeded but a check fails, error is
  // null and the fixed text is printed.
  if (!parsed || address == nullptr || bus_name == nullptr || !g_dbus_is_name (bus_name) ||
      g_dbus_is_unique_name (bus_name) || n_objects < 0)
    {
      g_printerr ("halvix-test-service: %s\n",
                  error != nullptr ? error->message : "--address and a well-known --name needed");
      g_clear_error (&error);
      g_free (address);
      g_free (bus_name);
      return 2;
    }

  Service service;
  service.bus_name = bus_name;
  g_free (bus_name);
  // All objects are in the vector before any is registered, so its growth cannot invalidate a
  // registered address.
  for (gint i = 0; i < n_objects; i++)
    {
      TestObject object;
      object.name = "Object" + std::to_string (i);
      object.path = std::string (kControlPath) + "/" + object.name;
      service.objects.push_back (std::move (object));
    }

  service.loop = g_main_loop_new (nullptr, FALSE);
  service.node = g_dbus_node_info_new_for_xml (kIntrospection, &error);
  // The XML is a constant of this program, so a parse error is a programming mistake and aborts.
  g_assert_no_error (error);
  // The second flag makes GDBus introduce itself to the bus with Hello and obtain a unique name,
  // which a peer-to-peer connection would not do.
  service.connection = g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free (address);

  int status = 0;
  // Registration is tried only with a connection. Either failure sets error, which the message
  // below relies on.
  if (service.connection == nullptr || !register_objects (&service, &error))
    {
      g_printerr ("halvix-test-service: %s\n", error->message);
      g_clear_error (&error);
      status = 1;
    }
  else
    {
      // A closed connection must not end the process directly: on_closed stops the loop instead,
      // and the cleanup below still runs.
      g_dbus_connection_set_exit_on_close (service.connection, FALSE);
      g_signal_connect (service.connection, "closed", G_CALLBACK (on_closed), service.loop);
      const guint term = g_unix_signal_add (SIGTERM, on_quit_signal, service.loop);
      const guint intr = g_unix_signal_add (SIGINT, on_quit_signal, service.loop);
      const guint tick = g_unix_signal_add (SIGUSR1, on_tick_signal, &service);
      // Comes after the objects and handlers are in place, because clients may call as soon as
      // they see the name.
      own_name (&service);
      g_main_loop_run (service.loop);
      g_source_remove (term);
      g_source_remove (intr);
      g_source_remove (tick);
    }

  // Also runs when registration failed halfway, to undo what had been registered.
  if (service.connection != nullptr)
    {
      // An AcquireName still waiting in the queue gets an error while the connection can still
      // carry it.
      if (service.pending_acquire != nullptr)
        g_dbus_method_invocation_return_dbus_error (g_steal_pointer (&service.pending_acquire),
                                                    kErrorName, "Exiting");
      unown_name (&service);
      for (guint id : service.registrations)
        g_dbus_connection_unregister_object (service.connection, id);
      // Closing the connection would otherwise call on_closed during this cleanup.
      g_signal_handlers_disconnect_by_data (service.connection, service.loop);
      /* The reply to Exit goes out before the process ends. */
      g_dbus_connection_close_sync (service.connection, nullptr, nullptr);
      g_object_unref (service.connection);
    }
  g_dbus_node_info_unref (service.node);
  g_main_loop_unref (service.loop);
  return status;
}
