/* halvix-testkit — a mock service that is an ObjectManager, with objects
 * that come and go on demand. Included by <halvix-testkit.h>.
 *
 * The mock owns a name and serves org.freedesktop.DBus.ObjectManager at a
 * manager path: GetManagedObjects answers every object below that path
 * with all its interfaces and properties, and each change made through
 * the calls below emits InterfacesAdded or InterfacesRemoved from the
 * manager path, before the call returns (so the signals are queued in the
 * test's process by then, see halvix_test_drain_main_context()). The
 * objects are ordinary mock objects: halvix_test_mock_set_properties(),
 * halvix_test_mock_add_method() and halvix_test_mock_emit_signal() work on
 * their paths.
 *
 * For races with the first GetManagedObjects, changes can be queued for
 * the next such call: a "fresh" one is made, and signalled, before the
 * reply is put together (the reply shows it); a "stale" one after (the
 * signal arrives before a reply that does not show it, as from a service
 * that answers from an older snapshot).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef HALVIX_TESTKIT_OBJECTS_H
#define HALVIX_TESTKIT_OBJECTS_H

#include <halvix-testkit.h>

G_BEGIN_DECLS

#define HALVIX_TEST_OBJECT_MANAGER_INTERFACE "org.freedesktop.DBus.ObjectManager"

/* Where a queued change happens relative to the next GetManagedObjects's
 * reply. */
typedef enum {
  HALVIX_TEST_REPLY_FRESH = 0, /* before the reply is made: it shows the change */
  HALVIX_TEST_REPLY_STALE = 1  /* after: the reply does not show it */
} HalvixTestReplyOrder;

/* A mock owning @bus_name, whose main object at @manager_path is an
 * ObjectManager with no objects. Not started; halvix_test_mock_restart()
 * brings it back empty. Free with halvix_test_mock_free(). */
HalvixTestMock *halvix_test_mock_new_object_manager (HalvixTestBus *bus,
                                                     const char    *bus_name,
                                                     const char    *manager_path);

/* A new object at @path (below the manager path) with @interfaces
 * (a{sa{sv}}: interface to its properties; floating is consumed), and
 * InterfacesAdded for it. Fails when the path has an object already. */
gboolean halvix_test_mock_add_managed_object     (HalvixTestMock *mock,
                                                  const char     *path,
                                                  GVariant       *interfaces,
                                                  GError        **error);
/* Removes the object at @path and emits InterfacesRemoved with every
 * interface it had. Fails when there is none. */
gboolean halvix_test_mock_remove_managed_object  (HalvixTestMock *mock,
                                                  const char     *path,
                                                  GError        **error);
/* Adds @interface with @properties (a{sv}, nullable; floating is consumed)
 * to the existing object at @path, or removes it, with InterfacesAdded or
 * InterfacesRemoved for that interface alone. */
gboolean halvix_test_mock_add_managed_interface  (HalvixTestMock *mock,
                                                  const char     *path,
                                                  const char     *interface,
                                                  GVariant       *properties,
                                                  GError        **error);
gboolean halvix_test_mock_remove_managed_interface (HalvixTestMock *mock,
                                                    const char     *path,
                                                    const char     *interface,
                                                    GError        **error);
/* @count objects at "@path_prefix<first>", "@path_prefix<first + 1>", ...,
 * each with @interface and @properties (a{sv}, nullable; floating is
 * consumed), each signalled, in one control call. */
gboolean halvix_test_mock_add_managed_objects    (HalvixTestMock *mock,
                                                  const char     *path_prefix,
                                                  guint           first,
                                                  guint           count,
                                                  const char     *interface,
                                                  GVariant       *properties,
                                                  GError        **error);

/* Queues, for the next GetManagedObjects, the addition of an object (as
 * halvix_test_mock_add_managed_object()) or the removal of one, @order
 * telling whether the reply shows it. Changes run in the order queued,
 * the fresh ones before the stale ones. */
gboolean halvix_test_mock_add_at_next_reply      (HalvixTestMock       *mock,
                                                  const char           *path,
                                                  GVariant             *interfaces,
                                                  HalvixTestReplyOrder  order,
                                                  GError              **error);
gboolean halvix_test_mock_remove_at_next_reply   (HalvixTestMock       *mock,
                                                  const char           *path,
                                                  HalvixTestReplyOrder  order,
                                                  GError              **error);
/* At the next GetManagedObjects, after its queued changes, the mock exits
 * (status 0) without replying: the service dies while its tree is read. */
gboolean halvix_test_mock_exit_at_next_reply     (HalvixTestMock       *mock,
                                                  GError              **error);

/* A reply that comes late: from now on the mock leaves every GetAll of
 * @path's properties unanswered (the default proxies' read of an object),
 * until halvix_test_mock_release_get_all() answers them with the object's
 * properties then, or with org.freedesktop.DBus.Error.UnknownObject when
 * the object or the interface went meanwhile, and holds no more.
 * halvix_test_mock_held_get_all() counts the calls held for @path (to wait
 * for one), -1 with @error set when the mock cannot tell. */
gboolean halvix_test_mock_hold_get_all           (HalvixTestMock       *mock,
                                                  const char           *path,
                                                  GError              **error);
gint     halvix_test_mock_held_get_all           (HalvixTestMock       *mock,
                                                  const char           *path,
                                                  GError              **error);
gboolean halvix_test_mock_release_get_all        (HalvixTestMock       *mock,
                                                  const char           *path,
                                                  GError              **error);

/* A service that does not keep to its tree: names an object at @path,
 * whatever the path (the manager's own, a parent of it, a sibling, or
 * below it), with @interfaces (a{sa{sv}}; floating is consumed):
 * InterfacesAdded now, and the entry in every GetManagedObjects reply
 * until halvix_test_mock_retract_object() (InterfacesRemoved with its
 * interfaces). Naming a path again replaces its interfaces and signals
 * again. Such an object is no mock object. */
gboolean halvix_test_mock_announce_object        (HalvixTestMock       *mock,
                                                  const char           *path,
                                                  GVariant             *interfaces,
                                                  GError              **error);
gboolean halvix_test_mock_retract_object         (HalvixTestMock       *mock,
                                                  const char           *path,
                                                  GError              **error);

/* A tree read that comes late, as the GetAll above: from now on the mock
 * leaves every GetManagedObjects unanswered until
 * halvix_test_mock_release_managed_objects() answers them, each with the
 * tree as it was when asked (its queued changes ran then), and holds no
 * more. halvix_test_mock_held_managed_objects() counts the calls held (to
 * wait for one), -1 with @error set when the mock cannot tell. */
gboolean halvix_test_mock_hold_managed_objects    (HalvixTestMock       *mock,
                                                   GError              **error);
gint     halvix_test_mock_held_managed_objects    (HalvixTestMock       *mock,
                                                   GError              **error);
gboolean halvix_test_mock_release_managed_objects (HalvixTestMock       *mock,
                                                   GError              **error);

G_END_DECLS

#endif /* HALVIX_TESTKIT_OBJECTS_H */
