#include "app/cli/cli.h"
#include "core/util/settings.h"

namespace velmo::cli {

void register_config_commands(Registry& r) {
  r.add({"config get", "config get KEY", {}, [](const Args& a) {
           if (a.positional.size() != 1) throw CliError("usage: velmoidenta-cli config get KEY", 2);
           Settings s = Settings::load();
           Json v;
           try {
             v = get_setting(s, a.positional[0]);
           } catch (const std::invalid_argument& e) {
             throw CliError(e.what());
           }
           return Output{Json{{"key", a.positional[0]}, {"value", v}}, v.dump(2, ' ', false)};
         }});
  r.add({"config set", "config set KEY JSONVALUE", {}, [](const Args& a) {
           if (a.positional.size() != 2) throw CliError("usage: velmoidenta-cli config set KEY JSONVALUE", 2);
           Json value;
           try {
             value = Json::parse(a.positional[1]);
           } catch (const Json::exception&) {
             throw CliError("the value is not valid JSON: " + a.positional[1] +
                            " (texts need quotes, e.g. '\"dark\"')");
           }
           // Under the settings lock from load to save: a second config set
           // running at the same time waits and then builds on this one's file.
           Settings s = Settings::update([&](Settings& cur) {
             if (cur.load_failed)
               throw CliError("the settings file " + cur.file_path +
                              " exists but could not be read; nothing was changed");
             try {
               set_setting(cur, a.positional[0], value);
             } catch (const std::invalid_argument& e) {
               throw CliError(e.what());
             }
             // API parameters given here in plain text (a token, an
             // Authorization header) are stored encrypted like the API key.
             if (a.positional[0] == "source" || a.positional[0].rfind("source.", 0) == 0)
               cur.source.set_params(cur.source.params);
           });
           Json stored = get_setting(s, a.positional[0]);
           return Output{Json{{"key", a.positional[0]}, {"value", stored}},
                         a.positional[0] + " = " + stored.dump()};
         }});
}

}  // namespace velmo::cli
