/* The ObjectManager mock: a python-dbusmock template written for each mock,
 * and the control calls that make its objects come and go.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "halvix-testkit.h"
#include "halvix-testkit-objects.h"

#include <glib/gstdio.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* The template. BUS_NAME and MAIN_OBJ are read by dbusmock before load(),
 * so they are written into the file. Its own GetManagedObjects replaces
 * dbusmock's, to run the changes queued around the reply. */
constexpr char kTemplate[] = R"PY(
import os
import dbus
from dbusmock import MOCK_IFACE, OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = @BUS_NAME@
MAIN_OBJ = @MAIN_OBJ@
MAIN_IFACE = OBJECT_MANAGER_IFACE
SYSTEM_BUS = True

_queue = []  # (fresh, action, path, interfaces)
_exit_at_reply = [False]
_stray = {}  # path: interfaces, named whatever the path
_hold_trees = [False]
_held_trees = []  # (answer function, reply) of the GetManagedObjects held back
_held_paths = set()  # objects whose GetAll is held back
_held = []  # (path, interface, ok, err)


def _hold_get_all_of_held_paths():
    '''Replaces every mock object's GetAll with one that can leave a call
    unanswered until ReleaseGetAll: a reply that comes late. dbus-python
    finds methods through the class, so this reaches objects made later.'''
    plain = mockobject.DBusMockObject.GetAll
    if getattr(plain, '_halvix_holds', False):
        return

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}',
                         async_callbacks=('ok', 'err'))
    def GetAll(self, interface_name, ok=None, err=None):
        if ok is None:  # a call from Python: Get goes through GetAll
            return plain(self, interface_name)
        if self.path in _held_paths:
            _held.append((self.path, interface_name, ok, err))
            return
        try:
            ok(plain(self, interface_name))
        except dbus.exceptions.DBusException as error:
            err(error)

    GetAll._halvix_holds = True
    mockobject.DBusMockObject.GetAll = GetAll


def load(mock, parameters):
    del _queue[:]
    _exit_at_reply[0] = False
    _held_paths.clear()
    del _held[:]
    _hold_get_all_of_held_paths()
    _stray.clear()
    _hold_trees[0] = False
    del _held_trees[:]


def _manager():
    return mockobject.objects[MAIN_OBJ]


def _below(path):
    prefix = MAIN_OBJ.rstrip('/') + '/'
    return path != MAIN_OBJ and path.startswith(prefix)


def _props(properties):
    return dbus.Dictionary(properties, signature='sv')


def _emit(name, signature, args):
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, name, signature, args)


def _add(path, interfaces):
    if path in mockobject.objects:
        raise dbus.exceptions.DBusException(f'object {path} already exists',
                                            name='org.freedesktop.DBus.Mock.NameError')
    if not _below(path):
        raise dbus.exceptions.DBusException(f'{path} is not below {MAIN_OBJ}',
                                            name='org.freedesktop.DBus.Mock.NameError')
    names = list(interfaces.keys())
    manager = _manager()
    manager.AddObject(path, names[0] if names else MOCK_IFACE, {}, [])
    obj = mockobject.objects[path]
    obj.props = {str(name): _props(interfaces[name]) for name in names}
    _emit('InterfacesAdded', 'oa{sa{sv}}',
          [dbus.ObjectPath(path), dbus.Dictionary(obj.props, signature='sa{sv}')])


def _object(path):
    if path not in mockobject.objects or not _below(path):
        raise dbus.exceptions.DBusException(f'no object {path}',
                                            name='org.freedesktop.DBus.Mock.NameError')
    return mockobject.objects[path]


def _remove(path):
    names = list(_object(path).props.keys())
    _manager().RemoveObject(path)
    _emit('InterfacesRemoved', 'oas', [dbus.ObjectPath(path), dbus.Array(names, signature='s')])


def _interfaces(interfaces):
    return dbus.Dictionary({name: _props(props) for name, props in interfaces.items()},
                           signature='sa{sv}')


def _tree():
    tree = {dbus.ObjectPath(path): _interfaces(obj.props)
            for path, obj in mockobject.objects.items() if _below(path)}
    for path, interfaces in _stray.items():
        tree[dbus.ObjectPath(path)] = _interfaces(interfaces)
    return dbus.Dictionary(tree, signature='oa{sa{sv}}')


def _run(action, path, interfaces):
    if action == 'add':
        _add(path, interfaces)
    else:
        _remove(path)


@dbus.service.method(OBJECT_MANAGER_IFACE, in_signature='', out_signature='a{oa{sa{sv}}}',
                     async_callbacks=('answer', 'fail'))
def GetManagedObjects(self, answer, fail):
    queued = list(_queue)
    del _queue[:]
    for fresh, action, path, interfaces in queued:
        if fresh:
            _run(action, path, interfaces)
    reply = _tree()
    for fresh, action, path, interfaces in queued:
        if not fresh:
            _run(action, path, interfaces)
    if _exit_at_reply[0]:
        for location in _manager().locations:
            location[0].flush()
        os._exit(0)
    if _hold_trees[0]:
        _held_trees.append((answer, reply))
    else:
        answer(reply)


@dbus.service.method(MOCK_IFACE, in_signature='oa{sa{sv}}', out_signature='')
def AddManagedObject(self, path, interfaces):
    _add(path, interfaces)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def RemoveManagedObject(self, path):
    _remove(path)


@dbus.service.method(MOCK_IFACE, in_signature='osa{sv}', out_signature='')
def AddManagedInterface(self, path, interface, properties):
    _object(path).props[str(interface)] = _props(properties)
    _emit('InterfacesAdded', 'oa{sa{sv}}',
          [dbus.ObjectPath(path), dbus.Dictionary({interface: _props(properties)},
                                                  signature='sa{sv}')])


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def RemoveManagedInterface(self, path, interface):
    obj = _object(path)
    if interface not in obj.props:
        raise dbus.exceptions.DBusException(f'{path} has no {interface}',
                                            name='org.freedesktop.DBus.Mock.NameError')
    del obj.props[interface]
    _emit('InterfacesRemoved', 'oas', [dbus.ObjectPath(path), dbus.Array([interface], signature='s')])


@dbus.service.method(MOCK_IFACE, in_signature='suusa{sv}', out_signature='')
def AddManagedObjects(self, prefix, first, count, interface, properties):
    for index in range(first, first + count):
        _add(prefix + str(index), {interface: properties})


@dbus.service.method(MOCK_IFACE, in_signature='bsoa{sa{sv}}', out_signature='')
def QueueAtNextReply(self, fresh, action, path, interfaces):
    _queue.append((bool(fresh), str(action), str(path), interfaces))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ExitAtNextReply(self):
    _exit_at_reply[0] = True


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def HoldGetAll(self, path):
    _held_paths.add(str(path))


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='u')
def HeldGetAll(self, path):
    return sum(1 for held in _held if held[0] == path)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def ReleaseGetAll(self, path):
    _held_paths.discard(str(path))
    for held in [held for held in _held if held[0] == path]:
        _held.remove(held)
        _, interface, ok, err = held
        if path in mockobject.objects and interface in mockobject.objects[path].props:
            ok(mockobject.objects[path].props[interface])
        else:
            err(dbus.exceptions.DBusException(f'no object {path}',
                                              name='org.freedesktop.DBus.Error.UnknownObject'))


@dbus.service.method(MOCK_IFACE, in_signature='oa{sa{sv}}', out_signature='')
def AnnounceObject(self, path, interfaces):
    _stray[str(path)] = {str(name): props for name, props in interfaces.items()}
    _emit('InterfacesAdded', 'oa{sa{sv}}', [dbus.ObjectPath(path), _interfaces(_stray[str(path)])])


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def RetractObject(self, path):
    if str(path) not in _stray:
        raise dbus.exceptions.DBusException(f'{path} was not announced',
                                            name='org.freedesktop.DBus.Mock.NameError')
    names = list(_stray.pop(str(path)).keys())
    _emit('InterfacesRemoved', 'oas', [dbus.ObjectPath(path), dbus.Array(names, signature='s')])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def HoldManagedObjects(self):
    _hold_trees[0] = True


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def HeldManagedObjects(self):
    return dbus.UInt32(len(_held_trees))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ReleaseManagedObjects(self):
    _hold_trees[0] = False
    held = list(_held_trees)
    del _held_trees[:]
    for answer, reply in held:
        answer(reply)
)PY";

/* A Python string literal of @text (a D-Bus name or path: no quotes or
 * backslashes in it). */
std::string
python_literal (const char *text)
{
  // Nothing is escaped: halvix_test_mock_new_object_manager() checks both texts as a D-Bus name
  // and an object path before they get here.
  return std::string ("'") + text + "'";
}

// Replaces the first occurrence only. The text must contain from, since std::string::replace()
// throws when find() gives npos. Each placeholder stands once in kTemplate.
void
replace (std::string &text, const std::string &from, const std::string &to)
{
  text.replace (text.find (from), from.size (), to);
}

/* The template files, removed when the process ends: a mock reads its
 * template again at each start. */
std::mutex               files_lock;
// Full paths of the templates written so far, guarded by files_lock. Each lies in a temporary
// directory of its own.
std::vector<std::string> files;

// Runs at exit, registered by write_template(). Results are ignored, so a file that is already
// gone does not stop the rest.
void
remove_files ()
{
  const std::lock_guard<std::mutex> lock (files_lock);
  for (const std::string &file : files)
    {
      g_remove (file.c_str ());
      // The directory is the path up to its last slash: /tmp/d/object_manager.py gives /tmp/d. It
      // comes second because g_rmdir() takes only an empty directory.
      g_rmdir (std::string (file, 0, file.rfind ('/')).c_str ());
    }
  files.clear ();
}

// Returns the path of the new file, or an empty string on failure. The reason is then logged as a
// critical message and does not reach the caller as a GError.
std::string
write_template (const char *bus_name, const char *manager_path)
{
  std::string text = kTemplate;
  replace (text, "@BUS_NAME@", python_literal (bus_name));
  replace (text, "@MAIN_OBJ@", python_literal (manager_path));
  GError *error = nullptr;
  char *dir = halvix_test_make_temp_dir ("object-manager", &error);
  if (dir == nullptr)
    {
      g_critical ("Cannot make the ObjectManager mock's template: %s", error->message);
      g_error_free (error);
      return {};
    }
  // The .py ending matters: python-dbusmock loads a template by path when the name is an existing
  // file with that ending, and otherwise looks for one of its own by name.
  const std::string file = std::string (dir) + "/object_manager.py";
  g_free (dir);
  if (!g_file_set_contents (file.c_str (), text.c_str (), -1, &error))
    {
      g_critical ("Cannot write %s: %s", file.c_str (), error->message);
      g_error_free (error);
      return {};
    }
  const std::lock_guard<std::mutex> lock (files_lock);
  // The check and the push share one lock, so two threads writing the first templates cannot both
  // register the handler. As it is registered after the list was constructed, exit runs it before
  // the list is destroyed.
  if (files.empty ())
    std::atexit (remove_files);
  files.push_back (file);
  return file;
}

// An empty a{sv}, floating. The element type has to be given because there is no child to take it
// from.
GVariant *
empty_properties ()
{
  return g_variant_new_array (G_VARIANT_TYPE ("{sv}"), nullptr, 0);
}

/* A control call on the manager object that replies nothing. */
gboolean
manager_call (HalvixTestMock *mock, const char *method, GVariant *args, GError **error)
{
  // The null path selects the mock's main object, which is the template's MAIN_OBJ. Methods
  // without arguments pass null args.
  GVariant *reply = halvix_test_mock_call (mock, nullptr, method, args, error);
  if (reply == nullptr)
    return FALSE;
  g_variant_unref (reply);
  return TRUE;
}

/* Takes a floating @value, or a reference to a non-floating one, so that
 * each argument below is consumed the same way. */
GVariant *
sunk (GVariant *value)
{
  // The caller then holds one reference in both cases and must drop it after use; null stays null.
  return value != nullptr ? g_variant_ref_sink (value) : nullptr;
}

// Stores a change that the template runs once, inside the next GetManagedObjects. Fresh changes
// run before the reply is built, the others after it, and both send their signals before the
// reply. Adding /m/1 fresh gives InterfacesAdded and then a tree with /m/1; otherwise the same
// signal is followed by a tree without it. Fresh changes run first even when they were queued
// later.
gboolean
queue (HalvixTestMock *mock, const char *action, const char *path, GVariant *interfaces,
       HalvixTestReplyOrder order, GError **error)
{
  GVariant *owned = sunk (interfaces);
  // Path and interfaces are not checked against the mock's objects now: a path that already
  // exists, say, makes the change fail when the queue runs. A removal has no interfaces, and the
  // empty dictionary fills the place the signature requires.
  GVariant *args = g_variant_new (
      "(bso@a{sa{sv}})", order == HALVIX_TEST_REPLY_FRESH, action, path,
      owned != nullptr ? owned : g_variant_new_array (G_VARIANT_TYPE ("{sa{sv}}"), nullptr, 0));
  // The tuple took its own reference, so this drops the one from sunk(). The empty dictionary was
  // floating and belongs to the tuple alone.
  if (owned != nullptr)
    g_variant_unref (owned);
  return manager_call (mock, "QueueAtNextReply", args, error);
}

/* @method of the manager with an object's path and its interfaces
 * (a{sa{sv}}; floating is consumed). */
gboolean
object_call (HalvixTestMock *mock, const char *method, const char *path, GVariant *interfaces,
             GError **error)
{
  // The interfaces must not be null, since the reference is dropped below without a test; both
  // callers check that first.
  GVariant *owned = sunk (interfaces);
  const gboolean done = manager_call (mock, method,
                                      g_variant_new ("(o@a{sa{sv}})", path, owned), error);
  g_variant_unref (owned);
  return done;
}

}  // namespace

// Only writes the template and describes the mock; no process runs until halvix_test_mock_start().
// The name and path go into the file, and the first start reads them back from there. Returns null
// when the file could not be written.
HalvixTestMock *
halvix_test_mock_new_object_manager (HalvixTestBus *bus, const char *bus_name,
                                     const char *manager_path)
{
  // Both values become Python source inside quotes, so their syntax is checked before anything is
  // written.
  g_return_val_if_fail (bus_name != nullptr && g_dbus_is_name (bus_name), nullptr);
  g_return_val_if_fail (manager_path != nullptr && g_variant_is_object_path (manager_path),
                        nullptr);
  const std::string file = write_template (bus_name, manager_path);
  if (file.empty ())
    return nullptr;
  return halvix_test_mock_new_template (bus, file.c_str (), nullptr);
}

// The path must be new and lie below the manager's. With the manager at /m, /m/1 is accepted,
// while /mx/1 and /m itself are refused with an error. The object exists before InterfacesAdded
// goes out, so a client that reacts to the signal finds it.
gboolean
halvix_test_mock_add_managed_object (HalvixTestMock *mock, const char *path,
                                     GVariant *interfaces, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && interfaces != nullptr, FALSE);
  return object_call (mock, "AddManagedObject", path, interfaces, error);
}

// The template notes the interface names before it drops the object, because InterfacesRemoved has
// to list them. A path known only from halvix_test_mock_announce_object() is an error here.
gboolean
halvix_test_mock_remove_managed_object (HalvixTestMock *mock, const char *path, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr, FALSE);
  return manager_call (mock, "RemoveManagedObject", g_variant_new ("(o)", path), error);
}

// The object must exist already. An interface it has under the same name is replaced, and
// InterfacesAdded carries the given interface alone. Null properties mean none.
gboolean
halvix_test_mock_add_managed_interface (HalvixTestMock *mock, const char *path,
                                        const char *interface, GVariant *properties,
                                        GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && interface != nullptr, FALSE);
  // Whichever value is chosen, one reference is held from here on and dropped after the call.
  GVariant *owned = sunk (properties != nullptr ? properties : empty_properties ());
  const gboolean done = manager_call (
      mock, "AddManagedInterface", g_variant_new ("(os@a{sv})", path, interface, owned), error);
  g_variant_unref (owned);
  return done;
}

// Fails when the object lacks the interface. Removing the last one leaves the object in place with
// no interfaces; it does not remove the object.
gboolean
halvix_test_mock_remove_managed_interface (HalvixTestMock *mock, const char *path,
                                           const char *interface, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && interface != nullptr, FALSE);
  return manager_call (mock, "RemoveManagedInterface", g_variant_new ("(os)", path, interface),
                       error);
}

// Adds many objects in one control call, with one InterfacesAdded each and the same properties.
// The index is appended to the prefix: /m/dev with first 3 and count 2 gives /m/dev3 and /m/dev4.
// A count of 0 adds nothing and succeeds. The first path that is refused ends the run, and the
// objects added before it stay.
gboolean
halvix_test_mock_add_managed_objects (HalvixTestMock *mock, const char *path_prefix,
                                      guint first, guint count, const char *interface,
                                      GVariant *properties, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path_prefix != nullptr && interface != nullptr, FALSE);
  GVariant *owned = sunk (properties != nullptr ? properties : empty_properties ());
  // The prefix is sent as s and not as o, since a prefix such as /m/ is no valid object path by
  // itself.
  const gboolean done = manager_call (
      mock, "AddManagedObjects",
      g_variant_new ("(suus@a{sv})", path_prefix, first, count, interface, owned), error);
  g_variant_unref (owned);
  return done;
}

// The order decides whether the next tree already shows the object; its InterfacesAdded precedes
// that tree in both cases.
gboolean
halvix_test_mock_add_at_next_reply (HalvixTestMock *mock, const char *path,
                                    GVariant *interfaces, HalvixTestReplyOrder order,
                                    GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && interfaces != nullptr, FALSE);
  return queue (mock, "add", path, interfaces, order, error);
}

// With a fresh order the next tree lacks the object. Otherwise the tree still lists it although
// InterfacesRemoved was sent before, which is the stale answer a client has to cope with.
gboolean
halvix_test_mock_remove_at_next_reply (HalvixTestMock *mock, const char *path,
                                       HalvixTestReplyOrder order, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr, FALSE);
  return queue (mock, "remove", path, nullptr, order, error);
}

// At the next GetManagedObjects the mock runs the queued changes, flushes its connections so that
// their signals leave, and exits with status 0 instead of answering. The mark is lost with the
// process, so a restarted mock answers normally.
gboolean
halvix_test_mock_exit_at_next_reply (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  return manager_call (mock, "ExitAtNextReply", nullptr, error);
}

// From now on a client's GetAll on this path is kept unanswered until
// halvix_test_mock_release_get_all(). The path is only noted, so it may be held before its object
// exists. A restart ends the hold.
gboolean
halvix_test_mock_hold_get_all (HalvixTestMock *mock, const char *path, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && g_variant_is_object_path (path),
                        FALSE);
  return manager_call (mock, "HoldGetAll", g_variant_new ("(o)", path), error);
}

// Counts the GetAll calls waiting on this path now, so a test can wait until a client's call has
// arrived before it changes something. Returns -1 on failure and 0 when none waits.
gint
halvix_test_mock_held_get_all (HalvixTestMock *mock, const char *path, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && g_variant_is_object_path (path), -1);
  GVariant *reply = halvix_test_mock_call (mock, nullptr, "HeldGetAll",
                                           g_variant_new ("(o)", path), error);
  if (reply == nullptr)
    return -1;
  guint32 held = 0;
  // The template declares the method's result as u, so the reply is a tuple of one uint32.
  g_variant_get (reply, "(u)", &held);
  g_variant_unref (reply);
  // Capped so that a large count cannot turn negative and pass for the failure value: 3000000000
  // gives 2147483647.
  return static_cast<gint> (MIN (held, static_cast<guint32> (G_MAXINT)));
}

// Ends the hold first and then answers what has waited. The answers are made now, from the
// properties as they are at release; when the object or the interface has gone meanwhile, the
// caller gets an UnknownObject error.
gboolean
halvix_test_mock_release_get_all (HalvixTestMock *mock, const char *path, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && g_variant_is_object_path (path),
                        FALSE);
  return manager_call (mock, "ReleaseGetAll", g_variant_new ("(o)", path), error);
}

// Names an object in InterfacesAdded and in later trees without making one. The path is therefore
// free of the rule that it lie below the manager. Announcing it again replaces the earlier
// interfaces.
gboolean
halvix_test_mock_announce_object (HalvixTestMock *mock, const char *path, GVariant *interfaces,
                                  GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr && interfaces != nullptr, FALSE);
  return object_call (mock, "AnnounceObject", path, interfaces, error);
}

// Takes back an announced path and sends InterfacesRemoved with the interfaces it was announced
// with. It fails for a path that was not announced, even if a real object is there.
gboolean
halvix_test_mock_retract_object (HalvixTestMock *mock, const char *path, GError **error)
{
  g_return_val_if_fail (mock != nullptr && path != nullptr, FALSE);
  return manager_call (mock, "RetractObject", g_variant_new ("(o)", path), error);
}

// Later GetManagedObjects calls still run the queue and build their reply at once; only the
// sending waits.
gboolean
halvix_test_mock_hold_managed_objects (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  return manager_call (mock, "HoldManagedObjects", nullptr, error);
}

// The number of replies held back now, or -1 on failure. It tells a test that the client has asked
// and that its tree is already fixed.
gint
halvix_test_mock_held_managed_objects (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, -1);
  GVariant *reply = halvix_test_mock_call (mock, nullptr, "HeldManagedObjects", nullptr, error);
  if (reply == nullptr)
    return -1;
  guint32 held = 0;
  g_variant_get (reply, "(u)", &held);
  g_variant_unref (reply);
  return static_cast<gint> (MIN (held, static_cast<guint32> (G_MAXINT)));
}

// Ends the hold and sends the held replies in the order of their calls. Each is the tree as it was
// when the call came, so a change made during the hold is missing from it although its signal went
// out earlier. Held GetAll calls differ: they are answered with current values.
gboolean
halvix_test_mock_release_managed_objects (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  return manager_call (mock, "ReleaseManagedObjects", nullptr, error);
}
