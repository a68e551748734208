#pragma once
// The package and snapshot the fuzz targets and their seed generator share. Both are built the
// same way every time (a fixed key, a fixed expiry), so a seed descriptor names exactly the files
// that the initial-package target lays out next to it.

#include <filesystem>
#include <memory>
#include <string>

#include "package/archive.h"
#include "package/keys.h"
#include "package/package.h"
#include "package/root.h"
#include "package/snapshot.h"

namespace tovra::fuzz {

inline constexpr const char* kFixedKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIGhsePE1GdUHXl6C27SuM6xZH8Fdt6y3/Ki6RZueJoLq\n"
    "-----END PRIVATE KEY-----\n";

using builder::bmp_image;

inline std::string font_stub() { return std::string("\x00\x01\x00\x00", 4) + std::string(60, 'f'); }

// A theme that uses every kind of file.
inline std::string full_theme_definition() {
  Json definition = Json::parse(builder::default_theme_definition());
  definition["fonts"] = Json{{"regular", "font.ttf"}};
  definition["images"] = Json{{"icon", Json{{"file", "icon.bmp"}, {"pixel_art", true}}}};
  definition["notices"] = Json::array({"notice.txt"});
  return definition.dump();
}

inline builder::PackageOptions fuzz_package_options() {
  auto key = std::make_shared<const builder::SigningKey>(builder::load_signing_key("ed25519", kFixedKey));
  builder::PackageOptions options;
  options.signers = {key};
  builder::RootOptions root = builder::root_with_keys({key.get()});
  root.expires = "2099-01-01T00:00:00Z";
  options.root = root;
  builder::BrandOptions brand;
  brand.name = "Fuzz Arcade";
  brand.id = "fuzz-arcade";
  brand.icon = builder::ico_stub();
  brand.theme = builder::ThemeOptions{full_theme_definition(),
                                      {{"font.ttf", font_stub()}, {"icon.bmp", bmp_image(16, 16)},
                                       {"notice.txt", "Licensed for fuzzing.\n"}}};
  options.brand = brand;
  options.featured_game = builder::FeaturedGame{"fuzz-game", "Fuzz Game"};
  return options;
}

// The payload the extraction target's manifest describes.
inline builder::Payload extraction_payload() {
  builder::Payload payload;
  payload["bin/tovra.exe"] = {builder::pe_image_stub(true), true};
  payload["data/readme.txt"] = {"hello, extraction\n", false};
  payload["data/empty.bin"] = {"", false};
  return payload;
}

inline builder::SnapshotOptions extraction_options() {
  builder::SnapshotOptions options;
  options.executable = "bin/tovra.exe";
  options.target = "fuzz.tar.zst";
  options.zstd.level = 3;
  return options;
}

}  // namespace tovra::fuzz
