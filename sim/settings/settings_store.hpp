#pragma once
// What the stand-in for the platform's settings service keeps: one setting per object path
// below /Settings, each with a type letter ("i" integer, "f" floating point, "s" text), a value,
// a default and limits. min = max = 0 means no limit. Adding a setting that exists keeps its
// value and takes the new default, limits and type; values seeded from a file make settings
// that exist before anyone adds them, as a real service's stored ones do.

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace settingssim {

struct Value {
    char type = 'i'; // 'i', 'f' or 's'
    int64_t i = 0;
    double d = 0;
    std::string s;

    static Value integer(int64_t x);
    static Value real(double x);
    static Value text(std::string x);
    bool operator==(const Value& o) const;
};

// A value as the other type letter: numbers convert between integer (only whole numbers in the
// 32-bit range) and floating point, texts parse as numbers and numbers print as texts.
std::optional<Value> convert(const Value& v, char type);
// The text of a value: integers in decimal, floating point as the shortest exact form.
std::string text(const Value& v);

struct Setting {
    std::string path; // object path, "/Settings/<group>/<name>"
    Value value;
    Value defaultValue;
    Value min;
    Value max;
    bool added = false; // by AddSetting, not only seeded
};

enum class AddOutcome { Created, Kept };
enum class SetOutcome { Changed, Unchanged, Refused };

class Store {
  public:
    // The object path of a setting; empty when group or name make no valid path.
    static std::string pathOf(const std::string& group, const std::string& name);

    // type is the letter; default, min and max as sent (any type, converted here). nullopt with
    // `error` set when an argument cannot be taken.
    std::optional<AddOutcome> add(const std::string& group, const std::string& name,
                                  const Value& def, const std::string& type, const Value& min,
                                  const Value& max, std::string* error);
    // A write from a client: converted to the setting's type and checked against its limits.
    SetOutcome set(const std::string& path, const Value& v, std::string* why);
    const Setting* find(const std::string& path) const;
    const std::map<std::string, Setting>& all() const { return settings_; }

    // Seed lines "/Settings/<group>/<name>=<value>"; '#' starts a comment line. The type is
    // taken from the text (integer, else floating point, else text) until the setting is
    // added. False with `error` (line number and reason) on a malformed line.
    bool loadSeed(std::istream& in, std::string* error);
    // The same form for every setting, sorted by path: a saved file seeds a restarted service.
    std::string dump() const;

  private:
    std::map<std::string, Setting> settings_;
};

} // namespace settingssim
