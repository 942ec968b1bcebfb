/*
 * Exercises a tree of named value items: path lookup, linking and removal, change notification,
 * throttling, timeouts and text output. The fixture builds three heap-allocated leaves by path
 * below an embedded top item. Observers installed on items append one text per call to the shared
 * events vector, and the tests compare that vector with the expected sequence, so the order of
 * callbacks is checked as well as their number. Time passes only when a test calls tick, which
 * keeps ticksNow in step with the counters of the item tree. Tests that link items from their own
 * stack frame must unlink them before they return, because the teardown walks whatever is still
 * linked.
 */
#include "types/nx_item.hpp"

#include "tests/nxlib/types/variant_makers.hpp"

#include "plt/nx_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace nxtest;

// A path longer than 255 characters would come back cut, since nxItemPath truncates to the buffer.
// The top item yields "/".
std::string pathOf(const NxItem* item) {
    char buf[256];
    nxItemPath(item, buf, sizeof buf);
    return buf;
}

// Validity is tested first so that an invalidation shows up in the events as a word rather than as
// an empty text. The two decimals of the format apply to floats only: a float 12.5 becomes
// "12.50", while an integer 5 stays "5". No unit is appended by nxVariantSprintf.
std::string valueText(const NxItem* item) {
    if (!nxVariantIsValid(&item->value)) {
        return "invalid";
    }
    char buf[64];
    nxVariantSprintf(&item->value, &nxVariantFmtVolts2, buf, sizeof buf);
    return buf;
}

// What the observers saw, in order: "<event> <path>[=<value>]".
std::vector<std::string> events;
// Deliberately not reset in SetUp: the counters it mirrors live as long as the process, so zeroing
// it between tests would make alignTo compute the wrong phase.
int ticksNow;
// Reads the value out of the item while the callback runs, so the recorded text also proves that
// the new value was stored before the observer was called.
void onChanged(NxItem* item) {
    events.push_back("changed " + pathOf(item) + "=" + valueText(item));
}
void onMin(NxItem* item) {
    events.push_back("min " + pathOf(item));
}
void onMax(NxItem* item) {
    events.push_back("max " + pathOf(item));
}
void onDefault(NxItem* item) {
    events.push_back("default " + pathOf(item));
}
void onChildAdded(NxItem* item) {
    events.push_back("added " + pathOf(item));
}
void onRemove(NxItem* item) {
    // Still linked while the observer hears of it, so it can still name the item.
    events.push_back("remove " + pathOf(item));
}
// Does nothing; only its address matters, as a second observer that an occupied slot has to turn
// away.
void otherCallback(NxItem*) {}

// A tree below an embedded top item: Dc/0/Voltage, Dc/0/Current, Ac/Out/P.
class NxItemTest : public ::testing::Test {
  protected:
    // Value-initialised, so it starts without id, parent, children or observers. The missing id is
    // why its path is just "/". As a member of the fixture it is not owned by the tree.
    NxItem top{};
    // Borrowed pointers into the tree. Removing one of these items frees it, so a test must not
    // touch the pointer afterwards.
    NxItem* voltage = nullptr;
    NxItem* current = nullptr;
    NxItem* dc = nullptr;
    NxItem* power = nullptr;

    // Voltage is created before Current, and several tests depend on that sibling order, for
    // example when they expect Voltage to be the first child of Dc/0.
    void SetUp() override {
        nxLogReset();
        events.clear();
        voltage = nxItemGetOrCreate(&top, "Dc/0/Voltage");
        current = nxItemGetOrCreate(&top, "Dc/0/Current");
        power = nxItemGetOrCreate(&top, "Ac/Out/P");
        dc = nxItemFindChild(&top, "Dc");
        ASSERT_TRUE(voltage && current && power && dc);
    }
    // Each nxItemRemoveTree unlinks the current first child, which is what ends the loop. The top
    // item itself is not removed, so a value it holds has to be freed separately. Observers that
    // are still installed may add events here; the next SetUp clears them.
    void TearDown() override {
        while (top.firstChild) {
            nxItemRemoveTree(top.firstChild);
        }
        nxVariantFree(&top.value);
    }
    // The setter returns 1 only when the slot was free, so watching the same item twice in one
    // test fails.
    static void watch(NxItem* item) { ASSERT_EQ(nxItemSetChangedCallback(item, onChanged), 1); }
    // Every nxItemTick of this test program goes through here, so ticksNow follows the
    // process-wide tick counters of the item tree.
    void tick(int n) {
        for (int i = 0; i < n; ++i) {
            ++ticksNow;
            nxItemTick(&top);
        }
    }
    // Ticks until the 20-tick second counter stands at `phase`.
    void alignTo(int phase) { tick((phase - ticksNow % 20 + 20) % 20); }
    // Ticks until the observers report something, at most `limit` ticks; the count, or -1.
    int ticksUntilEvent(int limit) {
        // Compares against the count at entry, so callers get the right answer even if they did
        // not clear events first.
        const size_t before = events.size();
        for (int i = 1; i <= limit; ++i) {
            // Advancing a single tick per check makes the result the exact, 1-based tick on which
            // the event came.
            tick(1);
            if (events.size() != before) {
                return i;
            }
        }
        // The timing tests need no separate check for this: -1 falls below each lower bound they
        // apply to the result.
        return -1;
    }
};

// A leading slash makes the search start at the topmost item, whichever item it is called on;
// other paths are relative to the given item. That is why "Dc/0/Current" is not found from dc.
// Empty components are skipped, names are case sensitive, and an empty path finds the start item
// itself.
TEST_F(NxItemTest, PathLookup) {
    struct Row {
        NxItem* from;
        const char* path;
        const char* found; // absolute path of the result, nullptr for none
    } rows[] = {
        {&top, "Dc/0/Voltage", "/Dc/0/Voltage"},
        {voltage, "/Dc/0/Voltage", "/Dc/0/Voltage"},
        {current, "/Dc/0/Voltage", "/Dc/0/Voltage"},
        {power, "/Dc/0/Voltage", "/Dc/0/Voltage"},
        {&top, "Dc//0/Voltage", "/Dc/0/Voltage"},
        {&top, "//Dc/0//Voltage/", "/Dc/0/Voltage"},
        {dc, "0/Current", "/Dc/0/Current"},
        {dc, "Dc/0/Current", nullptr},
        {&top, "Dc/1/Voltage", nullptr},
        {&top, "Voltage", nullptr},
        {&top, "Dc/0/Voltage/More", nullptr},
        {dc, "", "/Dc"},
        {power, "/", "/"},
        {&top, "dc/0/voltage", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        NxItem* got = nxItemByPath(r.from, r.path);
        // The two cases are split because pathOf needs an item; the fatal assertion below keeps a
        // failed lookup from being dereferenced.
        if (!r.found) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(pathOf(got), r.found);
        }
    }
    // A null path finds nothing, in contrast to the empty path, which finds the start item.
    EXPECT_EQ(nxItemByPath(&top, nullptr), nullptr);
    EXPECT_EQ(nxItemTopmost(voltage), &top);
}

// The returned length leaves out the terminator, as with snprintf: "/Dc/0/Voltage" counts 13.
TEST_F(NxItemTest, PathTexts) {
    char buf[64];
    EXPECT_EQ(nxItemPath(voltage, buf, sizeof buf), 13u);
    EXPECT_STREQ(buf, "/Dc/0/Voltage");
    EXPECT_EQ(nxItemPath(&top, buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "/");
    // A relative path has no leading slash and leaves out the name of the base item, so it is
    // empty when both items are the same.
    EXPECT_EQ(nxItemRelativePath(dc, voltage, buf, sizeof buf), 9u);
    EXPECT_STREQ(buf, "0/Voltage");
    EXPECT_EQ(nxItemRelativePath(voltage, voltage, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    // A path that does not fit is cut, and the full length is returned.
    char small[6];
    // Six bytes hold five characters and the terminator, hence "/Dc/0". A caller detects the cut
    // by comparing the returned 13 with its buffer size.
    EXPECT_EQ(nxItemPath(voltage, small, sizeof small), 13u);
    EXPECT_STREQ(small, "/Dc/0");
    // Prefilled so that the empty result proves the terminator was written into the only byte
    // there is.
    char one[1] = {'x'};
    EXPECT_EQ(nxItemPath(voltage, one, sizeof one), 13u);
    EXPECT_STREQ(one, "");
    // With size 0 a null buffer is allowed, which gives a way to measure a path before allocating
    // for it.
    EXPECT_EQ(nxItemPath(voltage, nullptr, 0), 13u);
    char rel[4];
    EXPECT_EQ(nxItemRelativePath(dc, voltage, rel, sizeof rel), 9u);
    EXPECT_STREQ(rel, "0/V");
}

TEST_F(NxItemTest, CreateByPathSkipsEmptyComponents) {
    NxItem* b = nxItemGetOrCreate(&top, "/A//B/");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pathOf(b), "/A/B") << "a leading slash is not absolute here, empty parts vanish";
    // Asking again for an existing path returns the same item, so repeated calls do not grow the
    // tree. The checks of firstChild and lastChild below confirm that only one B exists.
    EXPECT_EQ(nxItemGetOrCreate(&top, "A/B"), b);
    NxItem* a = nxItemFindChild(&top, "A");
    EXPECT_EQ(a->firstChild, b);
    EXPECT_EQ(a->lastChild, b);
    EXPECT_EQ(nxItemGetOrCreateChild(a, "B"), b);
    // An item made by path has both its record and its id on the heap, and removal has to release
    // both. An embedded item carries only the id flag, as AddByPath shows.
    EXPECT_EQ(b->flags, NX_ITEM_HEAP | NX_ITEM_HEAP_ID);
}

TEST_F(NxItemTest, AddChildKeepsOrderAndTellsTheParent) {
    NxItem* list = nxItemGetOrCreate(&top, "List");
    ASSERT_EQ(nxItemSetChildAddedCallback(list, onChildAdded), 1);
    NxItem x{}, y{}, z{};
    // Attaching with a parent links the item at once and calls the parent's observer. With a null
    // parent, as for z, it only gets its name and is linked later by nxItemAddChild.
    nxItemAttach(&x, "x", list);
    nxItemAttach(&y, "y", list);
    nxItemAttach(&z, "z", nullptr);
    EXPECT_EQ(z.parent, nullptr);
    nxItemAddChild(list, &z);
    EXPECT_EQ(events,
              (std::vector<std::string>{"added /List/x", "added /List/y", "added /List/z"}));
    EXPECT_EQ(nxItemFirstChild(list), &x);
    EXPECT_EQ(nxItemNextSibling(&x), &y);
    EXPECT_EQ(nxItemNextSibling(&y), &z);
    EXPECT_EQ(nxItemNextSibling(&z), nullptr);
    EXPECT_EQ(list->lastChild, &z);
    EXPECT_EQ(z.prev, &y);
    EXPECT_EQ(nxItemParent(&y), list);
    EXPECT_EQ(nxItemFindChild(list, "y"), &y);
    EXPECT_EQ(nxItemFindChild(list, "w"), nullptr);
    // An item that already has a parent must not be linked a second time; that is an assertion
    // failure, not an error return. The escaped pattern is NULL as the assertion prints it after
    // macro expansion. The death test runs in a child process, so y remains under list here.
    EXPECT_DEATH(nxItemAddChild(&top, &y), "child->parent == \\(\\(void \\*\\)0\\)");
    // x, y and z live on this stack frame and must be unlinked before it ends, or the teardown
    // would follow dangling pointers.
    nxItemRemoveTree(list);
}

// Adding a second child with the same id is accepted. Both stay linked, and the search by name
// returns the later one until it is removed.
TEST_F(NxItemTest, FindChildPrefersTheLastAdded) {
    NxItem first{}, second{};
    nxItemAttach(&first, "Dup", &top);
    nxItemAttach(&second, "Dup", &top);
    EXPECT_EQ(nxItemFindChild(&top, "Dup"), &second);
    nxItemRemove(&second);
    nxItemRemove(&first);
}

TEST_F(NxItemTest, AddByPath) {
    NxItem embedded{};
    // Creates the missing items Pv and 0, links the given record below them and returns the
    // parent, not the linked item.
    NxItem* parent = nxItemAddByPath(&top, "Pv/0/Yield", &embedded);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(pathOf(parent), "/Pv/0");
    EXPECT_STREQ(nxItemId(&embedded), "Yield");
    EXPECT_EQ(embedded.flags, NX_ITEM_HEAP_ID) << "the id is a copy, the record stays the owner's";
    EXPECT_EQ(nxItemByPath(&top, "/Pv/0/Yield"), &embedded);

    NxItem named{};
    nxItemAttach(&named, "Own", nullptr);
    // A record that already has an id keeps it: the last path component is dropped and only the
    // part before it decides the place, so the item ends up as Own.
    EXPECT_EQ(nxItemAddByPath(&top, "Pv/0/Ignored", &named), parent);
    EXPECT_EQ(pathOf(&named), "/Pv/0/Own");

    NxItem direct{};
    // With a single component there is nothing to create in between, so the parent is the start
    // item itself.
    EXPECT_EQ(nxItemAddByPath(&top, "Mode", &direct), &top);
    EXPECT_EQ(pathOf(&direct), "/Mode");
    NxItem nameless{};
    EXPECT_EQ(nxItemAddByPath(&top, "//", &nameless), nullptr) << "no component to name it";
    EXPECT_EQ(nameless.parent, nullptr);

    // Renaming a linked item takes effect for lookups at once and needs no unlinking.
    nxItemSetId(&direct, "State");
    EXPECT_STREQ(nxItemId(&direct), "State");
    EXPECT_EQ(nxItemByPath(&top, "State"), &direct);
    nxItemRemove(&direct);
    nxItemRemoveTree(nxItemFindChild(&top, "Pv")); // embedded ones are unlinked, not freed
    // Removal also clears the parent link and the id of an embedded record, so its owner is left
    // with a detached item.
    EXPECT_EQ(embedded.parent, nullptr);
    EXPECT_EQ(embedded.id, nullptr);
}

// Setting an equal value returns 1 as well, so the return value means accepted, not changed. Of
// the six calls before the comparison, three leave the value equal to what was there, and these
// produce no event.
TEST_F(NxItemTest, SetLocalNotifiesOnlyChanges) {
    watch(voltage);
    NxVariant v = flt(12.5f);
    EXPECT_EQ(nxItemSetLocal(voltage, &v), 1);
    EXPECT_EQ(nxItemSetLocal(voltage, &v), 1);
    NxVariant same = un8(12);
    NxVariant twelve = flt(12.0f);
    nxItemSetLocal(voltage, &twelve);
    nxItemSetLocal(voltage, &same); // 12 as an integer equals 12.0
    nxItemInvalidate(voltage);
    nxItemInvalidate(voltage);
    EXPECT_EQ(events, (std::vector<std::string>{"changed /Dc/0/Voltage=12.50",
                                                "changed /Dc/0/Voltage=12.00",
                                                "changed /Dc/0/Voltage=invalid"}));
    // The type comes from the last write of the integer 12. A write that compares equal is still
    // stored with its new type; only the notification is left out.
    EXPECT_EQ(voltage->value.type.tp, NX_UN8) << "the invalid value keeps the item's type";

    events.clear();
    // Going from invalid to 1.0 is a real change, so the empty event list shows that the silent
    // setter skips the observer rather than finding nothing new.
    NxVariant silent = flt(1);
    nxItemSetSilent(voltage, &silent);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(voltage->value.value.Float, 1.0f);
}

TEST_F(NxItemTest, SetLocalKeepsHeapValueThatIsAlsoTheNewValue) {
    NxVariant text;
    // The item takes over the heap pointer, which is why the test does not free text itself.
    nxItemSetLocal(voltage, nxVariantHeapStr(&text, "owned text"));
    // An owner writes back what it read: same heap pointer, so it must not be freed.
    NxVariant copy;
    nxItemPeekValue(voltage, &copy);
    nxItemSetLocal(voltage, &copy);
    nxItemSetSilent(voltage, &copy);
    // The strictest case: source and destination are the same variant, so releasing the old value
    // before reading the new one would destroy both.
    nxItemSetLocal(voltage, &voltage->value);
    ASSERT_NE(voltage->value.value.Ptr, nullptr);
    EXPECT_STREQ(static_cast<const char*>(voltage->value.value.Ptr), "owned text");
    // A different heap value replaces and frees the old one (the sanitizer build checks both).
    NxVariant next;
    nxItemSetLocal(voltage, nxVariantHeapCopy(&next, "abc", 3));
    EXPECT_EQ(voltage->value.type.tp, NX_HEAP);
    EXPECT_EQ(memcmp(voltage->value.value.Ptr, "abc", 3), 0);
}

// The limits follow the same rule as the value: they start invalid, the first set is a change, and
// an equal set is silent. Each kind has its own observer.
TEST_F(NxItemTest, LimitsAndDefaultTellTheirObservers) {
    ASSERT_EQ(nxItemSetMinChangedCallback(voltage, onMin), 1);
    ASSERT_EQ(nxItemSetMaxChangedCallback(voltage, onMax), 1);
    ASSERT_EQ(nxItemSetDefaultChangedCallback(voltage, onDefault), 1);
    NxVariant lo = flt(9), hi = flt(16), def = flt(12.5f);
    nxItemSetMin(voltage, &lo);
    nxItemSetMin(voltage, &lo);
    nxItemSetMax(voltage, &hi);
    nxItemSetDefault(voltage, &def);
    // A separate variant with an equal value shows that the comparison goes by content and not by
    // address.
    NxVariant def2 = flt(12.5f);
    nxItemSetDefault(voltage, &def2);
    EXPECT_EQ(events, (std::vector<std::string>{"min /Dc/0/Voltage", "max /Dc/0/Voltage",
                                                "default /Dc/0/Voltage"}));
    NxVariant out;
    nxItemGetMin(voltage, &out);
    EXPECT_EQ(out.value.Float, 9.0f);
    nxItemGetMax(voltage, &out);
    EXPECT_EQ(out.value.Float, 16.0f);
    nxItemGetDefault(voltage, &out);
    EXPECT_EQ(out.value.Float, 12.5f);
    NxVariant unset;
    nxItemGetMin(current, &unset);
    EXPECT_FALSE(nxVariantIsValid(&unset)) << "limits start invalid";
}

TEST_F(NxItemTest, OneObserverPerSlot) {
    using Setter = int (*)(NxItem*, NxItemCallback);
    // This array and slots below run in parallel: entry i of one sets the member named by entry i
    // of the other, so a new observer kind has to be added to both at the same position.
    const Setter setters[] = {nxItemSetChangedCallback,    nxItemSetMinChangedCallback,
                              nxItemSetMaxChangedCallback, nxItemSetDefaultChangedCallback,
                              nxItemSetChildAddedCallback, nxItemSetRemoveCallback};
    NxItemCallback NxItem::*slots[] = {&NxItem::changed,    &NxItem::minChanged,
                                       &NxItem::maxChanged, &NxItem::defaultChanged,
                                       &NxItem::childAdded, &NxItem::remove};
    for (size_t i = 0; i < std::size(setters); ++i) {
        SCOPED_TRACE(i);
        // A fresh item for each round, so an observer set in one round cannot occupy a slot in the
        // next.
        NxItem item{};
        EXPECT_EQ(setters[i](&item, onChanged), 1);
        EXPECT_EQ(setters[i](&item, otherCallback), 0);
        EXPECT_EQ(item.*slots[i], &onChanged) << "the first observer stays";
        EXPECT_EQ(setters[i](&item, onChanged), 0) << "even the same one again";
        // Null is accepted even while the slot is taken and empties it. Clearing first is the way
        // to replace an observer.
        EXPECT_EQ(setters[i](&item, nullptr), 1);
        EXPECT_EQ(item.*slots[i], nullptr);
        EXPECT_EQ(setters[i](&item, otherCallback), 1);
    }
}

// Plays the owner of an item. It counts the call through ctx before deciding, so refused writes
// are counted too, and reports a refusal with 0.
int refuseAbove10(NxItem* item, void* ctx, const NxVariant* value) {
    ++*static_cast<int*>(ctx);
    // nxVariantToN32 converts in place, so the check works on a copy.
    NxVariant v = *value;
    nxVariantToN32(&v, 1);
    if (v.value.Sn32 > 10) {
        return 0;
    }
    // Storing is the owner's task: it passes on the value as it was sent, not the widened copy.
    return nxItemSetLocal(item, value);
}

TEST_F(NxItemTest, SetValueGoesThroughTheOwner) {
    watch(voltage);
    int calls = 0;
    NxVariant five = un8(5), twenty = un8(20);
    EXPECT_EQ(nxItemSetValue(current, &twenty), 1) << "no owner callback: accepted";
    EXPECT_EQ(current->value.value.Un8, 20);
    // From here on a write to voltage is decided by the callback alone. The context is a raw
    // pointer to a local, so nxItemSetValue must not be called on this item after the test body
    // ends.
    nxItemSetSetValueCallback(voltage, refuseAbove10, &calls);
    EXPECT_EQ(nxItemSetValue(voltage, &twenty), 0);
    EXPECT_EQ(nxItemSetValue(voltage, &five), 1);
    EXPECT_EQ(calls, 2);
    // Only the accepted 5 appears, so a refused write neither stores nor notifies.
    EXPECT_EQ(events, std::vector<std::string>{"changed /Dc/0/Voltage=5"});
}

int getterCalls;
// Refreshes the item itself instead of filling the output argument, and does so silently so that a
// mere read does not notify observers. The reader gets the new value because the item is read
// after this has run.
void refreshingGetter(NxItem* item, NxVariant*) {
    ++getterCalls;
    NxVariant v;
    nxItemSetSilent(item, nxVariantFloat(&v, 48.25f));
}
size_t describe(NxItem*, char* buffer, size_t size) {
    return static_cast<size_t>(snprintf(buffer, size, "battery voltage"));
}

TEST_F(NxItemTest, ReadsTextsAndDescriptions) {
    getterCalls = 0;
    nxItemSetGetterCallback(voltage, refreshingGetter);
    nxItemSetFormat(voltage, nxVariantFormatUnit, &nxVariantFmtVolts2);
    NxVariant out;
    // Peeking bypasses the getter, so it returns what is stored, here the unknown type of an item
    // that was not set yet.
    nxItemPeekValue(voltage, &out);
    EXPECT_EQ(getterCalls, 0);
    EXPECT_EQ(out.type.tp, NX_UNKNOWN);
    nxItemGetValue(voltage, &out);
    EXPECT_EQ(getterCalls, 1);
    EXPECT_EQ(out.value.Float, 48.25f);
    char buf[32];
    EXPECT_EQ(nxItemGetText(voltage, buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "48.25V");
    // Asking for the text runs the getter as well, so the text shows a refreshed value.
    EXPECT_EQ(getterCalls, 2);

    NxVariant v = flt(1);
    nxItemSetLocal(current, &v);
    // The fill shows that the buffer is terminated even when there is no text to write.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(nxItemGetText(current, buf, sizeof buf), 0u) << "no format callback";
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(nxItemGetDescription(current, buf, sizeof buf), 14u);
    EXPECT_STREQ(buf, "no description");
    nxItemSetDescriptionCallback(current, describe);
    nxItemGetDescription(current, buf, sizeof buf);
    EXPECT_STREQ(buf, "battery voltage");

    NxVariant n;
    // Narrow values are widened by their type before they are returned: the 16-bit -300 stays
    // -300.
    nxItemSetLocal(current, nxVariantSn16(&n, -300));
    EXPECT_EQ(nxItemByPathN32(&top, "Dc/0/Current"), -300);
    nxItemSetLocal(current, nxVariantUn16(&n, 0xFFFF));
    EXPECT_EQ(nxItemByPathN32(&top, "Dc/0/Current"), -1) << "invalid reads as the UN32 marker";
    nxItemSetLocal(current, nxVariantUn8(&n, 7));
    EXPECT_EQ(nxItemByPathN32(dc, "/Dc/0/Current"), 7);
    // A missing item gives the same -1 as an invalid unsigned value, so a caller cannot tell the
    // two apart by the result.
    EXPECT_EQ(nxItemByPathN32(&top, "Dc/9"), -1);
}

// The interval is kept in steps of 250 ms, rounded up so that a short interval does not become 0,
// which means no throttling. 1001 ms takes 5 steps. The largest input would need over 17 million
// steps and is held at 0xFFFF instead of wrapping.
TEST_F(NxItemTest, ChangeIntervalRoundsUpToSteps) {
    struct Row {
        uint32_t ms;
        uint16_t steps;
    } rows[] = {{0, 0}, {1, 1}, {250, 1}, {251, 2}, {1000, 4}, {1001, 5}, {0xFFFFFFFF, 0xFFFF}};
    for (const Row& r : rows) {
        nxItemSetChangeInterval(voltage, r.ms);
        EXPECT_EQ(voltage->changeInterval, r.steps) << r.ms << " ms";
    }
}

// The tick counters are shared by the whole process, so every timing test runs from each of
// the 20 phases the counters can be in and checks the window the rule promises.
TEST_F(NxItemTest, ThrottledNotification) {
    watch(voltage);
    // 1000 ms is 4 steps, and with 20 ticks to a second each step is 5 ticks long.
    nxItemSetChangeInterval(voltage, 1000);
    for (int phase = 0; phase < 20; ++phase) {
        SCOPED_TRACE(testing::Message() << "phase " << phase);
        tick(100); // let any countdown of the previous round run out
        // With ticksNow at 117 and phase 3, for example, this ticks (3 - 17 + 20) % 20 = 6 times
        // and ends at 123.
        alignTo(phase);
        events.clear();
        // Each round leaves the item at 9, so writing 5 is a real change in the next round too. It
        // is signalled at once and starts the countdown.
        NxVariant v = un8(5);
        nxItemSetLocal(voltage, &v);
        ASSERT_EQ(events, std::vector<std::string>{"changed /Dc/0/Voltage=5"}) << "at once";
        nxItemSetLocal(voltage, nxVariantUn8(&v, 6));
        tick(10);
        nxItemSetLocal(voltage, nxVariantUn8(&v, 7)); // the later value is the one signalled
        events.clear();
        // The count starts 10 ticks after the first signal, which the bounds add back. The 5 ticks
        // of slack are one step, since the first change can fall anywhere within a step.
        const int at = ticksUntilEvent(30);
        EXPECT_GE(at + 10, 20) << "not before 1 s";
        EXPECT_LE(at + 10, 25) << "within 1.25 s";
        EXPECT_EQ(events, std::vector<std::string>{"changed /Dc/0/Voltage=7"});
        // The next change during the new countdown waits exactly one interval.
        nxItemSetLocal(voltage, nxVariantUn8(&v, 8));
        events.clear();
        // The pending signal came exactly on a step boundary and restarted the countdown there, so
        // no partial step is left and the wait is 20 ticks in each phase.
        EXPECT_EQ(ticksUntilEvent(30), 20);
        // Once the countdown has run out, a change is signalled at once.
        tick(25);
        events.clear();
        nxItemSetLocal(voltage, nxVariantUn8(&v, 9));
        EXPECT_EQ(events.size(), 1u);
        events.clear();
        nxItemSetLocal(voltage, nxVariantUn8(&v, 9));
        // 30 ticks exceed the longest possible wait of 25, so a pending signal would have shown
        // up.
        tick(30);
        EXPECT_TRUE(events.empty()) << "an unchanged value sets nothing pending";
    }
}

TEST_F(NxItemTest, WithoutIntervalEveryChangeIsSignalled) {
    watch(voltage);
    NxVariant v;
    for (int i = 0; i < 5; ++i) {
        nxItemSetLocal(voltage, nxVariantUn8(&v, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(events.size(), 5u);
}

TEST_F(NxItemTest, TimeoutInvalidates) {
    watch(voltage);
    // The timeout is given in seconds, while the checks below count ticks, 20 to the second.
    nxItemSetTimeout(voltage, 3);
    EXPECT_FALSE(nxItemIsValid(voltage)) << "never set";
    for (int phase = 0; phase < 20; ++phase) {
        SCOPED_TRACE(testing::Message() << "phase " << phase);
        alignTo(phase);
        NxVariant v = flt(static_cast<float>(phase));
        nxItemSetLocal(voltage, &v);
        EXPECT_TRUE(nxItemIsValid(voltage));
        events.clear();
        // A value set just before a second boundary uses up its first second after one tick and
        // expires after 1 + 20 + 20 = 41 ticks; one set right on a boundary gets the full 60.
        const int at = ticksUntilEvent(80);
        EXPECT_GT(at, 40) << "more than 2 s (the first second is partial)";
        EXPECT_LE(at, 60) << "at most 3 s";
        EXPECT_EQ(events, std::vector<std::string>{"changed /Dc/0/Voltage=invalid"});
        EXPECT_FALSE(nxItemIsValid(voltage));
    }
    // Refreshed every second, it never times out.
    NxVariant v = flt(1);
    nxItemSetLocal(voltage, &v);
    events.clear();
    for (int s = 0; s < 10; ++s) {
        tick(20);
        // Writing an equal value notifies nobody but still restarts the timeout. Over these 200
        // ticks the item would otherwise expire after 60 at the latest.
        nxItemSetLocal(voltage, &v);
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(nxItemIsValid(voltage));
}

TEST_F(NxItemTest, RemoveSignalsInvalidationBeforeUnlinking) {
    watch(current);
    ASSERT_EQ(nxItemSetRemoveCallback(current, onRemove), 1);
    NxVariant v = flt(3.5f);
    nxItemSetLocal(current, &v);
    // Taken now because the removal frees current, and its parent link with it.
    NxItem* zero = current->parent;
    events.clear();
    nxItemRemove(current);
    // Observers of the value hear of the invalidation first, then the remove observer is called.
    // Both still get the full path, so the unlinking comes last.
    EXPECT_EQ(events,
              (std::vector<std::string>{"changed /Dc/0/Current=invalid", "remove /Dc/0/Current"}));
    EXPECT_EQ(zero->firstChild, voltage);
    EXPECT_EQ(zero->lastChild, voltage);
    EXPECT_EQ(voltage->next, nullptr);
    EXPECT_EQ(nxItemByPath(&top, "Dc/0/Current"), nullptr);
}

TEST_F(NxItemTest, RemoveFixesSiblingLinks) {
    NxItem* list = nxItemGetOrCreate(&top, "L");
    NxItem* items[4];
    for (int i = 0; i < 4; ++i) {
        // The temporary string is gone after this statement, yet order() reads the ids later, so
        // the item has to keep its own copy.
        items[i] = nxItemCreateChild(list, std::to_string(i).c_str());
    }
    // Builds the list once along next and once along prev, inserting at the front on the way back,
    // so the two texts match only if both link directions agree.
    auto order = [&] {
        std::string s, back;
        for (NxItem* c = list->firstChild; c; c = c->next) {
            s += c->id;
        }
        for (NxItem* c = list->lastChild; c; c = c->prev) {
            back.insert(0, c->id);
        }
        EXPECT_EQ(s, back) << "both directions agree";
        return s;
    };
    // The four removals cover a middle, a first, a last and an only child, which each need
    // different links patched.
    nxItemRemove(items[1]);
    EXPECT_EQ(order(), "023");
    nxItemRemove(items[0]);
    EXPECT_EQ(order(), "23");
    nxItemRemove(items[3]);
    EXPECT_EQ(order(), "2");
    nxItemRemove(items[2]);
    EXPECT_EQ(order(), "");
    EXPECT_EQ(list->firstChild, nullptr);
    EXPECT_EQ(list->lastChild, nullptr);
}

// The ids are appended to the vector passed as ctx; an item without id is written as a marker
// because a string cannot be built from null.
void record(NxItem* item, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(item->id ? item->id : "(top)");
}

TEST_F(NxItemTest, WalkOrders) {
    // A second tree apart from the fixture's top. TearDown does not reach it, so this test has to
    // remove its items itself.
    NxItem root{};
    nxItemAttach(&root, "root", nullptr);
    nxItemGetOrCreate(&root, "A/A1");
    nxItemGetOrCreate(&root, "A/A2");
    nxItemGetOrCreate(&root, "A/A2/A21");
    nxItemGetOrCreate(&root, "B/B1");
    NxItem* a1 = nxItemByPath(&root, "A/A1");
    NxItem* a = nxItemByPath(&root, "A");
    // The pre-order walk visits a parent first and then its children from last to first; the
    // post-order walk is its exact reverse. Starting at A stays within A and does not go on to its
    // sibling B.
    struct Row {
        NxItem* start;
        bool post;
        std::vector<std::string> order;
    } rows[] = {
        {&root, false, {"root", "B", "B1", "A", "A2", "A21", "A1"}},
        {a, false, {"A", "A2", "A21", "A1"}},
        {a1, false, {"A1"}},
        {nxItemByPath(&root, "B/B1"), false, {"B1"}},
        {&root, true, {"A1", "A21", "A2", "A", "B1", "B", "root"}},
        {a, true, {"A1", "A21", "A2", "A"}},
        {a1, true, {"A1"}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> seen;
        (r.post ? nxItemForeachPostOrder : nxItemForeach)(r.start, record, &seen);
        EXPECT_EQ(seen, r.order) << r.start->id << (r.post ? " post-order" : "");
    }
    nxItemRemoveTree(&root); // frees the created items; the sanitizer build checks for leaks
    EXPECT_EQ(root.firstChild, nullptr);
}

TEST_F(NxItemTest, RemoveTreeRemovesChildrenFirst) {
    NxItem* zero = voltage->parent;
    ASSERT_EQ(nxItemSetRemoveCallback(voltage, onRemove), 1);
    ASSERT_EQ(nxItemSetRemoveCallback(current, onRemove), 1);
    ASSERT_EQ(nxItemSetRemoveCallback(zero, onRemove), 1);
    ASSERT_EQ(nxItemSetRemoveCallback(dc, onRemove), 1);
    // Removal follows the post-order walk, so each observer still sees its item below an intact
    // chain of parents. This also frees voltage and current, which must not be used afterwards.
    nxItemRemoveTree(dc);
    EXPECT_EQ(events, (std::vector<std::string>{"remove /Dc/0/Voltage", "remove /Dc/0/Current",
                                                "remove /Dc/0", "remove /Dc"}));
    EXPECT_EQ(nxItemByPath(&top, "Dc"), nullptr);
    EXPECT_EQ(nxItemFirstChild(&top), nxItemByPath(&top, "Ac"));
}

class NxItemRootTest : public NxItemTest {
  protected:
    void TearDown() override {
        // The program root outlives each test, so items left below it would be found by the next
        // one.
        NxItem* root = nxItemGetRoot();
        while (root->firstChild) {
            nxItemRemoveTree(root->firstChild);
        }
        // Overriding replaces the base teardown, so it has to be called explicitly or the items
        // below top would leak.
        NxItemTest::TearDown();
    }
};

TEST_F(NxItemRootTest, ProgramRootFunctions) {
    NxItem* root = nxItemGetRoot();
    EXPECT_EQ(root, nxItemGetRoot());
    NxVariant v;
    NxItem* mode = nxItemCreate(root, "Mode", nxVariantUn8(&v, 3));
    NxItem* soc = nxItemCreateFmt(root, "Soc", nxVariantFloat(&v, 50), &nxVariantFmtPercent0);
    ASSERT_TRUE(mode && soc);
    EXPECT_EQ(nxItemRootGetN32("Mode"), 3);
    EXPECT_EQ(nxItemRootGetN32("/Mode"), 3);
    EXPECT_EQ(nxItemRootGetN32("Nothing"), -1);
    // These functions report success with 0 and a missing item with -1, unlike the item setters,
    // which return 1 for success.
    EXPECT_EQ(nxItemRootSetN32("Mode", 4), 0);
    EXPECT_EQ(mode->value.type.tp, NX_SN32) << "the written value arrives as it was sent";
    EXPECT_EQ(nxItemRootGetN32("Mode"), 4);
    EXPECT_EQ(nxItemRootSetN32("Nothing", 4), -1);
    EXPECT_EQ(nxItemRootSetFloat("Soc", 75.4f), 0);
    EXPECT_EQ(nxItemRootSetFloat("Nothing", 1), -1);
    char buf[32];
    EXPECT_EQ(nxItemRootGetText("Soc", buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "75%");
    // For a missing item an explanatory text is written and its length returned, so a non-zero
    // length does not prove that the item exists.
    EXPECT_EQ(nxItemRootGetText("Nothing", buf, sizeof buf), 10u);
    EXPECT_STREQ(buf, "unknown id");
}

TEST_F(NxItemTest, Builders) {
    NxItem embedded{};
    NxVariant v;
    // Gives the record a heap value before it is added, so that adding it has something to
    // release.
    nxItemSetLocal(&embedded, nxVariantHeapStr(&v, "old"));
    NxItem* parent = nxItemAddFmt(&top, "Dc/1/Voltage", &embedded, &nxVariantFmtVolts2);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent, nxItemByPath(&top, "Dc/1"));
    EXPECT_EQ(embedded.value.type.tp, NX_UNKNOWN) << "starts empty (the old text is freed)";
    char buf[32];
    EXPECT_EQ(nxItemGetText(&embedded, buf, sizeof buf), 0u);
    nxItemSetLocal(&embedded, nxVariantFloat(&v, 12.345f));
    nxItemGetText(&embedded, buf, sizeof buf);
    // The float nearest to 12.345 lies slightly above it, so two decimals round up to 12.35.
    EXPECT_STREQ(buf, "12.35V");

    NxItem plain{};
    nxItemAdd(&top, "Dc/1/Count", &plain);
    // nxItemAdd installs a default format without decimals or unit, hence 2.6 reads as "3".
    nxItemSetLocal(&plain, nxVariantFloat(&v, 2.6f));
    nxItemGetText(&plain, buf, sizeof buf);
    EXPECT_STREQ(buf, "3");

    NxItem* pid = nxItemCreateProductId(&top, 0xA381);
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(pathOf(pid), "/ProductId");
    EXPECT_EQ(pid->value.type.tp, NX_UN32);
    nxItemGetText(pid, buf, sizeof buf);
    EXPECT_STREQ(buf, "A381");
    // The embedded records are on this stack frame and have to be unlinked here; the product id
    // item is on the heap and is left to TearDown.
    nxItemRemove(&embedded);
    nxItemRemove(&plain);
}

TEST_F(NxItemTest, HexAndAlarmTexts) {
    // An invalid value gives an empty text in both formats, and so does an alarm level outside 0
    // to 2. Floats are truncated before hex output, so 255.9 becomes FF.
    struct Row {
        NxItemFmtFn fn;
        NxVariant v;
        const char* text;
    } rows[] = {
        {nxFmtHex, un8(0xAB), "AB"}, {nxFmtHex, un8(0xFF), ""},       {nxFmtHex, flt(255.9f), "FF"},
        {nxFmtAlarm, un8(0), "ok"},  {nxFmtAlarm, un8(1), "warning"}, {nxFmtAlarm, un8(2), "alarm"},
        {nxFmtAlarm, un8(3), ""},    {nxFmtAlarm, un8(0xFF), ""},     {nxFmtAlarm, flt(NAN), ""},
        {nxFmtAlarm, flt(-1), ""},
    };
    for (const Row& r : rows) {
        char buf[16];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(r.fn(&r.v, nullptr, buf, sizeof buf), strlen(r.text));
        EXPECT_STREQ(buf, r.text);
    }
}

TEST_F(NxItemTest, ProductOfTwoItems) {
    NxVariant u = flt(12.5f), i = flt(-8.3f), v;
    nxItemSetLocal(voltage, &u);
    nxItemSetLocal(current, &i);
    nxItemSetProduct(voltage, current, power);
    EXPECT_EQ(power->value.type.tp, NX_SN32);
    EXPECT_EQ(power->value.value.Sn32, -103) << "-103.75 truncated toward zero";
    // Operands of different types can be mixed: the float 12.5 times the integer 10 gives 125.
    nxItemSetLocal(current, nxVariantUn16(&v, 10));
    nxItemSetProduct(voltage, current, power);
    EXPECT_EQ(power->value.value.Sn32, 125);

    nxItemSetLocal(current, nxVariantFloat(&v, 1e9f));
    nxItemSetLocal(voltage, nxVariantFloat(&v, 1e9f));
    // 1e18 does not fit 32 bits and is clamped to 0x7FFFFFFF, which is also the invalid marker of
    // that type.
    nxItemSetProduct(voltage, current, power);
    EXPECT_FALSE(nxItemIsValid(power)) << "an overflowing product clamps to the invalid marker";

    nxItemSetLocal(voltage, &u);
    nxItemSetProduct(voltage, current, power);
    nxItemInvalidate(current);
    nxItemSetProduct(voltage, current, power);
    EXPECT_FALSE(nxItemIsValid(power));
    EXPECT_EQ(power->value.type.tp, NX_SN32);
}

TEST_F(NxItemTest, PrintsPaths) {
    testing::internal::CaptureStdout();
    nxItemPrintPath(voltage);
    nxItemPrintTree(dc);
    // The tree is printed parent first and children from last to first, so Current comes before
    // Voltage although it was created later.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "/Dc/0/Voltage\n/Dc\n/Dc/0\n/Dc/0/Current\n/Dc/0/Voltage\n");
}

} // namespace
