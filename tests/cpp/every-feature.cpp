/* Uses every part of halvix.hpp, so that each compiler, standard and
 * exception/RTTI setting instantiates the whole layer. Compiled only. */
#include <halvix.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Goes to the host from the Changed handler through the host_value specialisation below, which is
// what lets halvix::pair take it.
struct Thing {
  int id;
};

}  // namespace

// An explicit specialisation has to stand in a namespace that encloses halvix, so the unnamed
// namespace is closed before it and opened again after it.
template <> struct halvix::host_value<Thing> {
  // The number itself becomes the pointer: Thing{3} arrives as the pointer value 3, with no memory
  // behind it to keep alive or to free.
  static gpointer to (const Thing &t) { return GINT_TO_POINTER (t.id); }
};

namespace {

// The constructor makes the registrations and up () the calls. Almost every handler captures
// `this`, so an object has to stay at its address for as long as its plugins can call back.
struct Every {
  halvix::DbusPlugin<4> dbus;
  halvix::Plugin core;
  halvix::ObjectTree tree;  /* after dbus: it ends first */
  // Collects something from nearly every value received, so that handler parameters and results
  // are really used. The sum has no meaning of its own.
  unsigned seen = 0;

  // Registration results are mostly cast to void: what counts here is that each form compiles, not
  // whether the host or the route table accepts it.
  explicit Every (gconstpointer producer_ref) : dbus (producer_ref), core (producer_ref)
  {
    (void) dbus.declare (1, "event");
    (void) core.declare (2, "other", nullptr);
    dbus.on_service_up ([this] { up (); });
    dbus.on_service_down ([this] { seen = 0; });
    dbus.on_mismatch ([this] (int, const char *, GVariant *) { seen++; });
    // Both parameters are views, which a handler may take as parameters but not inside a
    // container.
    auto routed = dbus.on_signal (1, "Changed", [this] (const char *key, std::string_view value) {
      seen += static_cast<unsigned> (value.size ());
      // `sent` lives only in the if statement and is tested for failure. The temporary std::string
      // used as a key lasts until the end of the full expression, so it is still there while
      // dispatch runs.
      if (auto sent = dbus.dispatch (1, halvix::pair ("key", key), halvix::pair ("thing", Thing{3}),
                                     halvix::pair (std::string ("s"), nullptr));
          !sent)
        g_message ("%s", sent.error ().message ());
    });
    (void) routed;
    (void) dbus.on_signal (1, "Many",
                           [this] (bool b, std::uint8_t y, std::int16_t n, std::uint16_t q,
                                   std::int32_t i, std::uint32_t u, std::int64_t x, std::uint64_t t,
                                   double d, halvix::ObjectPathView o, halvix::SignatureView g,
                                   halvix::VariantRef v, halvix::StrvView as, halvix::Bytes ay,
                                   const std::vector<std::string> &owned,
                                   const std::map<std::string, halvix::Variant> &dict,
                                   std::tuple<std::int32_t, std::string> pair) {
                             // Every parameter is read once. The unsigned 64-bit t is cast to
                             // signed before it is added to x, which keeps that addition in one
                             // signedness.
                             seen += b + y + n + q + static_cast<unsigned> (i) + u +
                                     static_cast<unsigned> (x + static_cast<std::int64_t> (t)) +
                                     static_cast<unsigned> (d) + (o.value != nullptr) +
                                     (g.value != nullptr) + (v.get () != nullptr) +
                                     static_cast<unsigned> (as.size () + ay.size + owned.size () +
                                                            dict.size ()) +
                                     static_cast<unsigned> (std::get<0> (pair));
                           });
    (void) dbus.on_property_changed (1, "Name", [this] (const char *name) { seen += name[0]; });
    (void) dbus.on_signal (1, "Fds", [this] (halvix::UnixFd fd, const std::vector<halvix::UnixFd> &all,
                                             const std::tuple<std::string, halvix::UnixFd> &named) {
      // Descriptors come here in three forms: alone, as elements of a vector and inside a tuple.
      seen += static_cast<unsigned> (fd.get () + static_cast<int> (all.size ()) +
                                     std::get<1> (named).get ());
    });
    (void) dbus.on_signal (1, "Nothing", &Every::nothing);
    (void) dbus.on_signal (1, "Member", halvix::member<&Every::on_member> (this));
    (void) dbus.on_property_changed (1, "Const", halvix::member<&Every::on_const> (this));
    // Gives a bound member function where a lambda was given above, so that both forms are
    // instantiated. Either one sets seen to 0.
    dbus.on_service_down (halvix::member<&Every::down> (this));
    (void) dbus.set_lean (true);
    (void) dbus.set_live (true);
    // The handler gets an Error in both outcomes; it tests false when there was none, and only
    // then is id 2 removed.
    dbus.on_ready ([this] (int id, const halvix::Error &error) {
      if (!error && id == 2)
        (void) dbus.remove (2);
    });
    (void) dbus.watch (1, "org.example.Every", "/org/example/Every", "org.example.Every",
                       "org.freedesktop.DBus.Properties");
  }

  // Being static, it is passed as a plain function pointer and needs no halvix::member to bind an
  // object.
  static void nothing () {}
  void on_member (std::uint32_t n, const std::string &text) { seen += n + text.size (); }
  // const and noexcept are part of a member function's type since C++17, so this signature needs
  // its own match in halvix::member; down () covers noexcept without const.
  void on_const (double) const noexcept {}
  void down () noexcept { seen = 0; }

  // Runs from the service-up handler and is also called directly by every_feature (). Each result
  // is tested or given a fallback before its value is read, because any of the calls may fail.
  void up ()
  {
    if (auto names = dbus.call_sync<std::vector<std::string>> (1, "List", "a", 2, 3u))
      seen += static_cast<unsigned> (names->size ());
    // Two reply types come back as one tuple, hence the std::get<0> below. The arguments cover the
    // D-Bus types s, o, g, ay, a{si}, (id) and v, and a std::string_view as well.
    auto pair = dbus.call_sync<std::string, halvix::ObjectPath> (
        1, "Echo", std::string ("x"), halvix::ObjectPath{"/a"}, halvix::Signature{"s"},
        std::vector<std::uint8_t>{1, 2}, std::map<std::string, std::int32_t>{{"a", 1}},
        std::make_tuple (1, 2.0), halvix::Variant::of (std::string ("v")), std::string_view ("sv"));
    if (pair)
      seen += static_cast<unsigned> (std::get<0> (*pair).size ());
    // An empty type list asks for a reply without values, so the error code is the only thing left
    // to read.
    auto none = dbus.call_sync<> (1, "Nothing");
    if (!none)
      seen += static_cast<unsigned> (none.error ().code ());
    auto property = dbus.get_property<std::map<std::string, halvix::Variant>> (1, "org.example.Every", "Dict");
    seen += static_cast<unsigned> (property.value_or (std::map<std::string, halvix::Variant>{}).size ());
    halvix::UnixFd fd = halvix::UnixFd::duplicate (0);
    // The descriptor is moved out of the reply tuple into fd. The call has returned by then, so fd
    // is no longer in use as its argument.
    if (auto opened = dbus.call_sync<halvix::UnixFd, std::vector<std::tuple<std::string, halvix::UnixFd>>> (
            1, "Open", fd, std::vector<halvix::UnixFd>{}, std::make_tuple (std::string ("n"), halvix::UnixFd ())))
      fd = std::move (std::get<0> (*opened));
    (void) dbus.call_async (1, "Open", fd, [this] (halvix::Result<halvix::UnixFd> r) {
      if (r)
        seen += static_cast<unsigned> (r->release ());
    });
    // The argument is evaluated first: release () takes the number out of the owner, and reset ()
    // then puts the same number back.
    fd.reset (fd.release ());
    auto started = dbus.call_async (1, "Slow", 1, [this] (halvix::Result<std::uint32_t> r) {
      seen += r.value_or (0u);
    });
    // Only a call that was started has an id to cancel, so the Result is tested before it is
    // dereferenced.
    if (started)
      (void) dbus.cancel (*started);
    // A reply handler may own what it captures, here a std::string. A signal handler with the same
    // capture is refused at compile time.
    auto owning = dbus.call_async (1, "Slow", [text = std::string ("kept")] (const halvix::Result<void> &r) {
      (void) r;
      (void) text;
    });
    (void) owning;
    (void) dbus.start_service ();
    (void) dbus.start_service ([this] (halvix::Result<std::uint32_t> r) { seen += r.value_or (0u); });
    dbus.dispatch_one (1, "state", "up");
    (void) dbus.dispatch (1);
    halvix::Variant v = halvix::Variant::of (std::vector<std::int32_t>{1, 2});
    if (auto ints = v.as<std::vector<std::int32_t>> ())
      seen += static_cast<unsigned> (ints->size ());
    halvix::Error e = halvix::Error::format (G_IO_ERROR, G_IO_ERROR_FAILED, "%d", 1);
    seen += e.matches (G_IO_ERROR, G_IO_ERROR_FAILED) ? 1u : 0u;
    seen += static_cast<unsigned> (dbus.calls_in_flight () + dbus.mismatches ());
    (void) dbus.c ();
    (void) core.c ();
    // The list of interface names ends with a null pointer.
    const char *const kinds[] = {"org.example.Item", nullptr};
    (void) tree.follow_full (
        dbus, "/org/example", kinds, 10, 4,
        [this] (const halvix::TreeObject &object) {
          (void) object.interface ("org.example.Other")
              .on_signal ("Pulse", [this] (std::uint32_t pulse) { seen += pulse; });
          (void) object.interface ("org.example.Other")
              .on_property_changed ("Level",
                                    [this] (std::int32_t level) { seen += static_cast<unsigned> (level); });
        },
        [this] (const halvix::TreeObject &) { seen++; },
        [this] (const halvix::TreeInterface &joined) { seen += joined.interface ().present (); },
        [this] (const halvix::TreeInterface &) { seen--; }, halvix::TreeCache::kNone);
    // The 10 is the number handed to follow_full () above. Calls on the interface object then take
    // just a member name, without id or interface.
    const halvix::ObjectInterface other = tree.interface (10, "org.example.Other");
    seen += static_cast<unsigned> (other.call<std::string> ("Name").value_or ("").size ());
    (void) other.call_async ("Name", [this] (halvix::Result<std::string> r) { seen += r ? 1u : 0u; });
    seen += other.cached<std::uint32_t> ("Level").value_or (0u);
    seen += other.get<halvix::Variant> ("Level") ? 1u : 0u;
    (void) other.set ("Level", 3u);
    seen += static_cast<unsigned> (tree.interfaces (10).size ());
#if defined(HALVIX_HPP_HAS_EXPECTED)
    // Written as copy-initialisation, so it compiles only if Result converts to std::expected
    // implicitly.
    std::expected<std::string, halvix::Error> expected =
        dbus.call_sync<std::string> (1, "Name");
    seen += expected.has_value ();
#endif
  }
};

}  // namespace

/* Kept external so that the whole class is instantiated and emitted. */
unsigned every_feature (gconstpointer producer_ref);
unsigned
every_feature (gconstpointer producer_ref)
{
  // Leaving the function destroys the members in reverse order, tree, then core, then dbus; seen
  // is copied into the return value before that.
  Every every (producer_ref);
  every.up ();
  return every.seen;
}
