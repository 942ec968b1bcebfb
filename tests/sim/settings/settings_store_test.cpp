// The settings stand-in's store: creation and re-adding, the range check, conversions between
// the type letters, and the seed/save form.
#include "sim/settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace settingssim;

namespace {

// Gives each test a store of its own with one integer setting, default 240 and limits 0 to 251. A
// failed add is only reported through EXPECT, so the store is returned even then and the calling
// test goes on.
Store withNad() {
    Store store;
    std::string error;
    EXPECT_EQ(store.add("Nxcan/can0/MainInterface", "Nad", Value::integer(240), "i",
                        Value::integer(0), Value::integer(251), &error),
              AddOutcome::Created)
        << error;
    return store;
}

// The value written between the two adds must survive, while the default and the limits are
// replaced. 17 lies within both 0 to 251 and 0 to 100, so the new limits give no reason to change
// it.
TEST(SettingsStore, AddingAgainKeepsTheValueAndTakesTheNewLimits) {
    Store store = withNad();
    const std::string path = "/Settings/Nxcan/can0/MainInterface/Nad";
    std::string why;
    // Moves the value off 240 first, so a kept value can be told from a reset to the old default
    // or to the new one, 8.
    ASSERT_EQ(store.set(path, Value::integer(17), &why), SetOutcome::Changed);
    std::string error;
    EXPECT_EQ(store.add("Nxcan/can0/MainInterface", "Nad", Value::integer(8), "i",
                        Value::integer(0), Value::integer(100), &error),
              AddOutcome::Kept);
    const Setting* s = store.find(path);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value, Value::integer(17));
    EXPECT_EQ(s->defaultValue, Value::integer(8));
    EXPECT_EQ(s->max, Value::integer(100));
    // A setting directly below /Settings has an empty group.
    EXPECT_EQ(
        store.add("", "Top", Value::text("x"), "s", Value::integer(0), Value::integer(0), &error),
        AddOutcome::Created);
    EXPECT_NE(store.find("/Settings/Top"), nullptr);
}

// Each row breaks one rule and is otherwise well formed, so a failure points at that rule. The
// result of add tests false on a refusal and compares equal to an AddOutcome otherwise.
TEST(SettingsStore, RefusesWhatItCannotTake) {
    Store store;
    std::string error;
    struct Row {
        const char* group;
        const char* name;
        Value def;
        const char* type;
    };
    for (const Row& row : {
             Row{"Foo", "Bar", Value::integer(1), "x"},      // unknown letter
             Row{"Foo", "Bar", Value::text("abc"), "i"},     // default not a number
             Row{"Foo", "Bar", Value::real(1.5), "i"},       // not a whole number
             Row{"Foo//Baz", "Bar", Value::integer(1), "i"}, // empty path component
             Row{"Foo", "Ba-r", Value::integer(1), "i"},     // no object-path character
             Row{"Foo", "", Value::integer(1), "i"},         // no name
         }) {
        // Both limits are 0, which means no limit, so the range check cannot be what refuses a
        // row.
        EXPECT_FALSE(store.add(row.group, row.name, row.def, row.type, Value::integer(0),
                               Value::integer(0), &error))
            << row.group << "/" << row.name;
    }
    // A refusal must leave nothing behind, not even a setting without a value.
    EXPECT_TRUE(store.all().empty());
}

// The rows run in order on one store and build on each other: the 251 stored by the first is what
// the next two refused writes must leave in place. Moving a row changes what later ones expect.
TEST(SettingsStore, WritesAreCheckedAgainstTypeAndLimits) {
    Store store = withNad();
    std::string error;
    ASSERT_TRUE(
        store.add("G", "Scale", Value::real(1.5), "f", Value::real(-1), Value::real(10), &error));
    ASSERT_TRUE(store.add("G", "Free", Value::integer(0), "i", Value::integer(0), Value::integer(0),
                          &error));
    ASSERT_TRUE(store.add("G", "Label", Value::text("a"), "s", Value::integer(0), Value::integer(0),
                          &error));
    struct Row {
        const char* path;
        Value value;
        SetOutcome outcome;
        Value stored;
    };
    const std::string nad = "/Settings/Nxcan/can0/MainInterface/Nad";
    // A write is converted to the setting's type before it is stored: real 7 becomes integer 7,
    // while 7.5 has no integer form. Here set is stricter than convert, as text "9" is refused for
    // an integer setting although convert turns text "12" into 12.
    for (const Row& row : {
             Row{nad.c_str(), Value::integer(251), SetOutcome::Changed, Value::integer(251)},
             Row{nad.c_str(), Value::integer(252), SetOutcome::Refused, Value::integer(251)},
             Row{nad.c_str(), Value::integer(-1), SetOutcome::Refused, Value::integer(251)},
             Row{nad.c_str(), Value::real(7), SetOutcome::Changed, Value::integer(7)},
             Row{nad.c_str(), Value::real(7.5), SetOutcome::Refused, Value::integer(7)},
             Row{nad.c_str(), Value::integer(7), SetOutcome::Unchanged, Value::integer(7)},
             Row{nad.c_str(), Value::text("9"), SetOutcome::Refused, Value::integer(7)},
             Row{"/Settings/G/Scale", Value::integer(-1), SetOutcome::Changed, Value::real(-1)},
             Row{"/Settings/G/Scale", Value::real(10.01), SetOutcome::Refused, Value::real(-1)},
             // min = max = 0: no limit
             Row{"/Settings/G/Free", Value::integer(-100000), SetOutcome::Changed,
                 Value::integer(-100000)},
             Row{"/Settings/G/Label", Value::text("xyz"), SetOutcome::Changed, Value::text("xyz")},
             Row{"/Settings/G/Label", Value::integer(3), SetOutcome::Refused, Value::text("xyz")},
         }) {
        std::string why;
        EXPECT_EQ(store.set(row.path, row.value, &why), row.outcome)
            << row.path << " " << text(row.value);
        EXPECT_EQ(store.find(row.path)->value, row.stored) << row.path << " " << text(row.value);
    }
    std::string why;
    // Writing to an unknown path must not create the setting.
    EXPECT_EQ(store.set("/Settings/None", Value::integer(1), &why), SetOutcome::Refused);
}

TEST(SettingsStore, SeedAndSaveForm) {
    Store store;
    // The doubled backslash puts a backslash and an n into the seed, which loading turns into one
    // newline and dump writes back as two characters. The carriage return before a line end is
    // dropped.
    std::istringstream seed("# stored values\n"
                            "/Settings/Kombi/0/Nad=9\n"
                            "/Settings/G/Scale=2.25\n"
                            "/Settings/G/Label=two\\nlines\r\n"
                            "\n");
    std::string error;
    ASSERT_TRUE(store.loadSeed(seed, &error)) << error;
    // Seeded settings exist before they are added, typed by their text.
    EXPECT_EQ(store.find("/Settings/Kombi/0/Nad")->value, Value::integer(9));
    EXPECT_EQ(store.find("/Settings/G/Scale")->value, Value::real(2.25));
    EXPECT_EQ(store.find("/Settings/G/Label")->value, Value::text("two\nlines"));
    // Added, the seeded value stays and takes the setting's type.
    ASSERT_EQ(store.add("Kombi/0", "Nad", Value::integer(8), "f", Value::integer(0),
                        Value::integer(251), &error),
              AddOutcome::Kept);
    // The default 8 must not replace the seeded 9, which only changes from integer to real.
    EXPECT_EQ(store.find("/Settings/Kombi/0/Nad")->value, Value::real(9));
    // Settings come out sorted by path, not in seed order. Real 9 is written as 9, so loading this
    // text again gives an integer until the setting is added with its type.
    EXPECT_EQ(store.dump(), "/Settings/G/Label=two\\nlines\n"
                            "/Settings/G/Scale=2.25\n"
                            "/Settings/Kombi/0/Nad=9\n");

    // The first and third lines have no equals sign, the second lacks the root, the fourth has an
    // empty path component and the last sits under another root.
    for (const char* bad : {"/Settings/Nad", "Kombi/0/Nad=1", "/Settings/Kombi/0/Nad",
                            "/Settings/Kombi//Nad=1", "/Other/Kombi/Nad=1"}) {
        Store s;
        std::istringstream in(std::string("# ok\n") + bad + "\n");
        EXPECT_FALSE(s.loadSeed(in, &error)) << bad;
        // rfind with position 0 is a prefix test. The comment line put in front makes the bad line
        // the second, so comments must count as lines.
        EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
    }
}

TEST(SettingsStore, Texts) {
    EXPECT_EQ(text(Value::integer(-12)), "-12");
    EXPECT_EQ(text(Value::real(10)), "10");
    EXPECT_EQ(text(Value::real(0.1)), "0.1");
    // Six significant digits would fail here, and seventeen would print 0.1 as
    // 0.10000000000000001.
    EXPECT_EQ(text(Value::real(1.0 / 3)), "0.3333333333333333");
    EXPECT_EQ(convert(Value::text("12"), 'i'), Value::integer(12));
    EXPECT_FALSE(convert(Value::text("12x"), 'i'));
    EXPECT_FALSE(convert(Value::integer(1), 'q'));
}

} // namespace
