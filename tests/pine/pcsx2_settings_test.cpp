// PCSX2's own settings read for PINE: where each form keeps PCSX2.ini, and what small ini
// fixtures say (PINE off, another slot, PCSX2's spellings, values it would not take, no file,
// a file that cannot be read, a Flatpak's file).
#include "pine/pcsx2_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace hx::pine;
using Read = Pcsx2Settings::Read;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> rows(const std::vector<SettingsPlace>& places) {
  std::vector<std::string> out;
  for (const auto& p : places) {
    out.push_back(std::string(form_name(p.form)) + (p.portable ? " portable " : " ") +
                  p.ini.generic_string());
  }
  return out;
}

TEST(Pcsx2SettingsPlaces, EachFormsIniInTheOrderRead) {
  HostEnvironment linux_env;
  linux_env.platform = Platform::xdg;
  linux_env.home = "/home/p";
  // Absolute on the system running the test ("/cfg", "C:/cfg").
  const fs::path cfg = fs::current_path().root_path() / "cfg";
  HostEnvironment xdg_config = linux_env;
  xdg_config.xdg_config_home = cfg;
  HostEnvironment relative_config = linux_env;
  relative_config.xdg_config_home = "cfg";
  HostEnvironment mac;
  mac.platform = Platform::macos;
  mac.home = "/Users/p";
  HostEnvironment windows;
  windows.platform = Platform::windows;
  windows.documents = "C:/Users/p/Documents";
  const auto marker_beside = [](const fs::path& p) {
    return p == fs::path("D:/Games/PCSX2/portable.ini") ? fs::file_type::regular
                                                        : fs::file_type::not_found;
  };
  struct Case {
    const char* name;
    HostEnvironment env;
    std::optional<fs::path> image;
    std::vector<std::string> expected;
  };
  const std::string flatpak =
      "PCSX2 (Flatpak) /home/p/.var/app/net.pcsx2.PCSX2/config/PCSX2/inis/PCSX2.ini";
  const Case cases[] = {
      {"Linux: ~/.config, then the Flatpak's",
       linux_env,
       std::nullopt,
       {"PCSX2 /home/p/.config/PCSX2/inis/PCSX2.ini", flatpak}},
      {"Linux: XDG_CONFIG_HOME when absolute",
       xdg_config,
       std::nullopt,
       {"PCSX2 " + cfg.generic_string() + "/PCSX2/inis/PCSX2.ini", flatpak}},
      {"Linux: a relative XDG_CONFIG_HOME is passed over, as PCSX2 does",
       relative_config,
       std::nullopt,
       {"PCSX2 /home/p/.config/PCSX2/inis/PCSX2.ini", flatpak}},
      {"macOS",
       mac,
       std::nullopt,
       {"PCSX2 /Users/p/Library/Application Support/PCSX2/inis/PCSX2.ini"}},
      {"Windows: Documents",
       windows,
       std::nullopt,
       {"PCSX2 C:/Users/p/Documents/PCSX2/inis/PCSX2.ini"}},
      {"Windows: a portable install beside the running emulator first",
       windows,
       fs::path("D:/Games/PCSX2/pcsx2-qt.exe"),
       {"PCSX2 portable D:/Games/PCSX2/inis/PCSX2.ini",
        "PCSX2 C:/Users/p/Documents/PCSX2/inis/PCSX2.ini"}},
      {"Windows: no portable.ini beside the emulator, no portable folder",
       windows,
       fs::path("E:/Other/pcsx2-qt.exe"),
       {"PCSX2 C:/Users/p/Documents/PCSX2/inis/PCSX2.ini"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(settings_places(c.env, c.image, marker_beside)), c.expected);
  }
}

TEST(Pcsx2SettingsFile, WhatEachFixtureSaysAboutPine) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    Read read;
    std::optional<bool> enable_pine;
    int slot;
    const char* summary;
  };
  const Case cases[] = {
      {"a stock install: no PINE keys", "[EmuCore]\nEnablePatches = true\n", Read::ok, std::nullopt,
       28011, "PINE off"},
      {"PINE off", "[EmuCore]\nEnablePINE = false\nPINESlot = 28011\n", Read::ok, false, 28011,
       "PINE off"},
      {"PINE on, another slot",
       "[UI]\nTheme = dark\n\n[EmuCore]\nEnablePINE = true\nPINESlot = 28012\n", Read::ok, true,
       28012, "PINE on, slot 28012"},
      {"comments, blanks, any case, CR LF, a byte-order mark",
       "\xEF\xBB\xBF; written by PCSX2\r\n[ emucore ]\r\n  enablepine   =   TRUE  \r\n"
       "# PINESlot = 1\r\npineslot=28020\r\n",
       Read::ok, true, 28020, "PINE on, slot 28020"},
      {"the keys of another section do not count; a section may come twice",
       "[EmuCore]\nEnablePINE = true\n[EmuCore/GS]\nEnablePINE = false\nPINESlot = 5\n"
       "[EmuCore]\nPINESlot = 28030\n",
       Read::ok, true, 28030, "PINE on, slot 28030"},
      {"a later key wins", "[EmuCore]\nEnablePINE = true\nEnablePINE = false\n", Read::ok, false,
       28011, "PINE off"},
      {"values PCSX2 would not take: its defaults hold",
       "[EmuCore]\nEnablePINE = maybe\nPINESlot = 99999\n", Read::ok, std::nullopt, 28011,
       "PINE off (line 2: EnablePINE = maybe is not true or false, so PCSX2 uses its default; "
       "line 3: PINESlot = 99999 is not a port number, so PCSX2 uses its default)"},
      {"no file", std::nullopt, Read::missing, std::nullopt, 28011, "no PCSX2.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hx::test::ScratchDir dir;
    const SettingsPlace place{Form::pcsx2, dir.path() / "inis" / "PCSX2.ini"};
    if (c.text) write(place.ini, *c.text);
    const Pcsx2Settings s = read_pcsx2_settings(place);
    EXPECT_EQ(s.read, c.read);
    EXPECT_EQ(s.enable_pine, c.enable_pine);
    EXPECT_EQ(s.slot(), c.slot);
    EXPECT_EQ(summary(s), c.summary);
    EXPECT_EQ(s.place.ini, place.ini);
  }
}

TEST(Pcsx2SettingsFile, AFileThatCannotBeReadSaysWhyAndCountsAsPineOff) {
  hx::test::ScratchDir dir;
  const fs::path folder_ini = dir.path() / "a" / "PCSX2.ini";
  fs::create_directories(folder_ini);
  const fs::path huge_ini = dir.path() / "b" / "PCSX2.ini";
  write(huge_ini, "[EmuCore]\nEnablePINE = true\n" +
                      std::string(static_cast<std::size_t>(MAX_INI_BYTES), ';'));
  struct Case {
    fs::path ini;
    const char* summary;
  };
  const Case cases[] = {
      {folder_ini, "cannot be read (it is not a file)"},
      {huge_ini, "cannot be read (it holds 1048604 bytes, more than a PCSX2.ini)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini.string());
    const Pcsx2Settings s = read_pcsx2_settings({Form::pcsx2, c.ini});
    EXPECT_EQ(s.read, Read::unreadable);
    EXPECT_EQ(summary(s), c.summary);
    EXPECT_FALSE(s.pine_on());
  }
}

TEST(Pcsx2SettingsFile, NothingIsWrittenAndTheFlatpaksFileIsReadAsItsOwn) {
  hx::test::ScratchDir home;
  HostEnvironment env;
  env.platform = Platform::xdg;
  env.home = home.path();
  const fs::path flatpak_ini = home.path() / ".var/app/net.pcsx2.PCSX2/config/PCSX2/inis/PCSX2.ini";
  const std::string text = "[EmuCore]\nEnablePINE = true\nPINESlot = 28011\n";
  write(flatpak_ini, text);
  const auto before = fs::last_write_time(flatpak_ini);

  const std::vector<Pcsx2Settings> all = read_all_pcsx2_settings(env);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].place.form, Form::pcsx2);
  EXPECT_EQ(all[0].read, Read::missing);
  EXPECT_EQ(all[1].place.form, Form::flatpak);
  EXPECT_EQ(all[1].place.ini, flatpak_ini);
  EXPECT_TRUE(all[1].pine_on());
  EXPECT_EQ(all[1].slot(), 28011);
  EXPECT_FALSE(fs::exists(home.path() / ".config")) << "no folder is made for the missing file";
  EXPECT_EQ(fs::last_write_time(flatpak_ini), before);
  std::ifstream in(flatpak_ini, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

}  // namespace
