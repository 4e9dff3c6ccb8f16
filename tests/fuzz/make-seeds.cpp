/* Writes the seed corpora of the fuzz targets into corpus/<target>/.
 * Not part of the build; run by hand when the input formats change:
 *   c++ -std=c++17 make-seeds.cpp $(pkg-config --cflags --libs glib-2.0) -o /tmp/make-seeds
 *   (cd tests/fuzz && /tmp/make-seeds)
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Turns tables of GVariant text and raw byte programs into seed files, one file per entry. A text
// is parsed twice, once for its type string and once for its serialised bytes, and main() joins
// the halves in the layout each target reads: a NUL between them for values and kit, one-byte
// lengths for bus. The dispatch seeds are plain bytes and need no parsing. Files are numbered by
// position in their table, so inserting an entry in the middle renames the ones after it.
std::string
serialised (const char *text)
{
  // The text is a format string to GLib, so a percent sign in it would ask for an argument that is
  // not passed. Text that does not parse aborts the program. Sinking the floating reference makes
  // the unref below the one that frees the value.
  GVariant *v = g_variant_ref_sink (g_variant_new_parsed (text));
  // The size is passed because serialised values hold NUL bytes. Numbers come out in the byte
  // order of the machine that runs this.
  std::string data (static_cast<const char *> (g_variant_get_data (v)), g_variant_get_size (v));
  g_variant_unref (v);
  return data;
}

std::string
type_of (const char *text)
{
  GVariant *v = g_variant_ref_sink (g_variant_new_parsed (text));
  // The type string belongs to the value, so it is copied before the unref.
  std::string type = g_variant_get_type_string (v);
  g_variant_unref (v);
  return type;
}

void
write (const std::string &target, const std::string &name, const std::string &data)
{
  // The path is relative to the working directory, and corpus/<target>/ must exist already:
  // g_file_set_contents() creates no directories.
  const std::string path = "corpus/" + target + "/" + name;
  g_file_set_contents (path.c_str (), data.data (), static_cast<gssize> (data.size ()), nullptr);
}

/* The bus target's length-prefixed value: kind 0, type, data. */
std::string
bus_value (const char *text)
{
  const std::string type = type_of (text), data = serialised (text);
  // Each length is a single byte, so type and data must stay within 255 bytes each. "('k', 'v')"
  // gives 0, 4, "(ss)", 5, then "k\0v\0" and the framing offset 2: 12 bytes in all.
  return std::string (1, '\0') + char (type.size ()) + type + char (data.size ()) + data;
}

}  // namespace

int
main ()
{
  // The first entry has the sixteen argument types of the longest handler in fuzz-values.cpp, in
  // the same order; a changed signature there needs the same change here.
  const char *const values[] = {
      "(true, byte 7, int16 -2, uint16 3, -4, uint32 5, int64 -6, uint64 7, 0.5, "
      "objectpath '/o', signature 'a{sv}', <'boxed'>, ['x', 'y'], [byte 0x61, 0x62], "
      "{'k': <uint32 1>}, (9, 'nine'))",
      "('key', 'value')", "(objectpath '/p', signature 's', <1>)", "(['a', 'b'], b'xy')",
      "(uint32 7,)", "({'k': <'v'>},)", "{'a': <1>, 'b': <'two'>}", "['one', 'two']",
      "b'bytes'", "<<<'deep'>>>", "('x', 5, objectpath '/o')", "(('s', uint32 1),)",
      "[('n', <1>)]", "[['a'], ['b', 'c']]", "(true, [{'k': [<1>, <'x'>]}])",
      "('org.halvix.Fuzz.Methods', {'Name': <'n'>}, ['Calls'])",
      "{objectpath '/o': {'org.x': {'P': <1>}}}", "{uint32 1: 'one'}", "[1.5, 2.5]",
      "[objectpath '/a', '/b']", "int64 -1", "'string'", "objectpath '/'", "signature 'a(sv)'",
  };
  int n = 0;
  for (const char *text : values)
    write ("values", "seed-" + std::to_string (n++),
           type_of (text) + std::string (1, '\0') + serialised (text));

  /* dispatch: declare, then lists of each kind, odd, long, pre-set errors. */
  const std::vector<std::string> programs = {
      std::string ("\x00\x02\x00\x05\x02\x04\x01\x01\x05\x02", 10),
      std::string ("\x00\x03\x00\x05\x03\x03\x01\x02" "ab" "\x03" "xyz" "\x02", 18),
      std::string ("\x00\x02\x01\x05\x02\x02\x01\x05\x00", 9),
      std::string ("\x00\x02\x00\x02\x00\x05\x02\x02\x01\x05\x00\x03\x00\x05\x02\x02\x01\x09\x00", 19),
      std::string ("\x00\x04\x00\x04\x00\x00\x06\x04\x04\x01\x05\x09\x0d", 13),
      std::string ("\x00\x05\x00\x05\x05\xff", 6) + std::string (64, '\x05'),
      std::string ("\x00\x02\x02\x01\x02\x05\x02\x00", 8),
      std::string ("\x00\x02\x00\x07\x02\x01\x01\x02\x07\x02\x00", 11),
  };
  // Restarting the count is harmless, as each target has its own directory.
  n = 0;
  for (const std::string &p : programs)
    write ("dispatch", "seed-" + std::to_string (n++), p);

  /* bus: what = owner/stranger, unicast, path; where = interface, name. */
  auto signal = [] (char what, int interface, int name, const std::string &value) {
    // One byte carries both numbers, so interface must stay in 0 to 2 to keep pairs distinct:
    // interface 0 with name 3 gives 9.
    return std::string (1, what) + char (interface + 3 * name) + value;
  };
  // Signals joined with + form one input of several steps. The raw strings need their explicit
  // length: without it a literal starting with \x00 would be empty.
  const std::vector<std::string> messages = {
      signal (0, 0, 0, bus_value ("('k', 'v')")),                 /* Changed on /o/1 */
      signal (0, 0, 1, bus_value ("(uint32 1,)")) + signal (4, 0, 0, bus_value ("('a', 'b')")),
      signal (0, 0, 2, bus_value ("(['a'], {'k': <1>})")),        /* Many on /o/1: id 3 */
      signal (4, 0, 3, bus_value ("(<<'deep'>>,)")),              /* Deep on /o/2 */
      signal (0, 0, 0, bus_value ("('k', uint32 2)")),            /* of another type */
      signal (1, 0, 0, bus_value ("('k', 'v')")) + signal (3, 0, 1, bus_value ("(uint32 1,)")),
      std::string ("\x00\x0d", 2) + bus_value ("('org.halvix.Fuzz.Methods', {'Name': <'n'>}, @as [])"),
      std::string ("\x00\x0d", 2) + bus_value ("('org.halvix.Fuzz.Methods', {'Calls': <uint32 1>, 'Name': <uint32 2>}, @as [])"),
      std::string ("\x00\x25\x02\x05", 4) + bus_value ("'n'") + std::string ("\x06", 1) +
          bus_value ("uint32 3") + std::string ("\x01", 1),
      std::string ("\x00\x00\x02\x40", 4),                        /* a huge array */
      std::string ("\x00\x09\x03\x4f", 4),                        /* deep variants */
      std::string ("\x0f\x01", 2) + bus_value ("(<'n'>,)"),       /* a property read */
      std::string ("\x0f\x10", 2) + bus_value ("('s',)"),         /* call_sync<Variant> */
      std::string ("\x0f\x00", 2),                                /* an error reply */
      std::string ("\x0f\x2a", 2) + bus_value ("('x', 1)"),       /* a tuple reply */
      std::string ("\x0f\x22", 2) + bus_value ("({'k': <1>},)"),
  };
  n = 0;
  for (const std::string &m : messages)
    write ("bus", "seed-" + std::to_string (n++), m);

  // The leading 0 is even and picks read_lines(). Of the 38 bytes after it two lines must come
  // back, and "partial", lacking its newline, must not.
  write ("kit", "seed-lines", std::string ("\x00unix:path=/tmp/x,guid=0\nsecond\npartial", 39));
  // Two empty lines, then a line holding a NUL and 0xff: neither may end the reading early.
  write ("kit", "seed-empty-line", std::string ("\x00\n\n\x00\xff\n", 6));
  // The first two match "(a*)" and must be counted, the empty list as well; the last two must give
  // an error. The empty array needs its type spelled out, since no element shows it.
  const char *const replies[] = {"([(uint64 1, [<'a'>])],)", "(@a(tav) [],)", "('not a list',)",
                                 "(uint32 1, 'x')"};
  n = 0;
  for (const char *text : replies)
    write ("kit", "seed-reply-" + std::to_string (n++),
           std::string (1, '\x01') + type_of (text) + std::string (1, '\0') + serialised (text));
  return 0;
}
