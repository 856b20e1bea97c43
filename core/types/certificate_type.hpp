/*
 * Defines a certificate's kind as a variant over ten plain structs, plus the Rarity and MediaType
 * kinds those structs use, each with a defaulted equality that compares every field. The json
 * layer's trait specializations describe them: Record tables give each struct's fields, in order,
 * with their JSON names; Enum tables give each variant's name and shape; and ValueCodec handles
 * Timestamp and MediaType::Other directly. fmt_certificate_type walks the same Record tables
 * through json::for_each_field. The order of a Record table therefore fixes both the key order of
 * the JSON text and the field order of the hashed debug text.
 */
#pragma once
// What a certificate stands for: ten kinds, each with its own fields, plus the
// rarity and media kinds they use, and the debug text that mint entries store.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/codecs.hpp"

namespace kelvarn::core {

// A date of a certificate kind: an opaque unsigned 64-bit value, written as the
// bare integer.
struct Timestamp {
  std::uint64_t value = 0;
  // The defaulted three-way comparison orders and equates timestamps by value alone.
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The names in Enum<Rarity> follow this enumerator order; the underlying type keeps a value to one
// byte.
enum class Rarity : std::uint8_t { Common, Uncommon, Rare, Epic, Legendary, Unique };

// In JSON a unit kind reads from a bare string such as "Book" or from a one-key map such as
// {"Book":null}, and is written back as the bare string; Other is only ever {"Other": name}.
struct MediaType {
  struct Book {
    friend bool operator==(const Book&, const Book&) = default;
  };
  struct Music {
    friend bool operator==(const Music&, const Music&) = default;
  };
  struct Video {
    friend bool operator==(const Video&, const Video&) = default;
  };
  struct Podcast {
    friend bool operator==(const Podcast&, const Podcast&) = default;
  };
  // Another kind of media, by name.
  struct Other {
    // Carried as the bare JSON string of the Other variant, through ValueCodec<MediaType::Other>
    // below.
    std::string name;
    friend bool operator==(const Other&, const Other&) = default;
  };
  // A default-constructed MediaType holds Book, the first alternative.
  std::variant<Book, Music, Video, Podcast, Other> value;
  friend bool operator==(const MediaType&, const MediaType&) = default;
};

// In JSON this is externally tagged, {"Kind":{fields}}; its debug text comes from
// fmt_certificate_type.
struct CertificateType {
  struct DigitalGame {
    std::string platform;
    std::string game_id;
    // An absent key reads as nullopt, and nullopt is written as null by both writers.
    std::optional<std::string> edition;
    friend bool operator==(const DigitalGame&, const DigitalGame&) = default;
  };
  struct GameItem {
    std::string game_id;
    std::string item_type;
    std::string item_id;
    // Held in key order: the debug text of a mint entry lists it, and that
    // text is hashed.
    json::SortedMap<std::string> attributes;
    friend bool operator==(const GameItem&, const GameItem&) = default;
  };
  struct DigitalCollectible {
    std::string collection_id;
    // Accepts the full unsigned 64-bit range, up to 18446744073709551615.
    std::optional<std::uint64_t> item_number;
    std::optional<std::uint64_t> total_supply;
    std::optional<Rarity> rarity;
    friend bool operator==(const DigitalCollectible&, const DigitalCollectible&) = default;
  };
  struct SoftwareLicense {
    std::string software_id;
    std::string license_type;
    // Negative values and values above 4294967295 fail to read.
    std::optional<std::uint32_t> seats;
    std::optional<Timestamp> expires;
    friend bool operator==(const SoftwareLicense&, const SoftwareLicense&) = default;
  };
  struct DigitalMedia {
    MediaType media_type;
    std::string content_id;
    std::string format;
    friend bool operator==(const DigitalMedia&, const DigitalMedia&) = default;
  };
  struct AcademicCredential {
    std::string institution;
    std::string credential_type;
    std::string field_of_study;
    Timestamp date_awarded;
    friend bool operator==(const AcademicCredential&, const AcademicCredential&) = default;
  };
  struct ProfessionalLicense {
    std::string issuing_authority;
    std::string license_type;
    std::string license_number;
    std::string jurisdiction;
    std::optional<Timestamp> expires;
    friend bool operator==(const ProfessionalLicense&, const ProfessionalLicense&) = default;
  };
  struct ArtworkProvenance {
    std::string artist;
    std::string title;
    std::string medium;
    std::optional<std::uint32_t> year_created;
    friend bool operator==(const ArtworkProvenance&, const ArtworkProvenance&) = default;
  };
  struct DataProvenance {
    std::string data_type;
    std::string source_id;
    Timestamp collected_at;
    friend bool operator==(const DataProvenance&, const DataProvenance&) = default;
  };
  struct Custom {
    std::string type_uri;
    // Zero when default-constructed; reading rejects any value that does not fit in 32 bits, such
    // as 4294967296.
    std::uint32_t schema_version = 0;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  // A default-constructed CertificateType holds an empty DigitalGame; the Enum<CertificateType>
  // names below are listed in this same alternative order.
  std::variant<DigitalGame, GameItem, DigitalCollectible, SoftwareLicense, DigitalMedia,
               AcademicCredential, ProfessionalLicense, ArtworkProvenance, DataProvenance, Custom>
      value;
  // Two values are equal only when they hold the same alternative with equal fields; the
  // round-trip tests depend on this.
  friend bool operator==(const CertificateType&, const CertificateType&) = default;
};

// The debug text of a certificate type, e.g.
//   Custom { type_uri: "t", schema_version: 2 }
// Mint entries store it and it enters their hash, so it is byte-exact and the
// one place that builds it. Fields come in declaration order, map pairs in key
// order; see certificate_type.cpp for how strings are escaped.
std::string fmt_certificate_type(const CertificateType& type);

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct ValueCodec<Timestamp> {
  // Reading goes through the uint64 codec, so negative, fractional and over-range numbers are
  // rejected there. The JSON form is the bare number, not an object.
  static bool read(Source& s, Timestamp& t) { return ValueCodec<std::uint64_t>::read(s, t.value); }
  // Writes the bare integer, so Timestamp{42} becomes 42.
  static void write(Writer& w, const Timestamp& t) { w.u64(t.value); }
};

template <>
struct Enum<Rarity> {
  static constexpr std::string_view name = "Rarity";
  // Every Rarity is a unit variant, so "Rare" and {"Rare":null} read alike, while {"Rare":5} fails
  // as not a unit.
  static constexpr std::array variants = {unit_variant("Common"),    unit_variant("Uncommon"),
                                          unit_variant("Rare"),      unit_variant("Epic"),
                                          unit_variant("Legendary"), unit_variant("Unique")};
};

template <>
struct ValueCodec<MediaType::Other> {
  static bool read(Source& s, MediaType::Other& v) {
    // The newtype payload is just the name string, so a null or numeric payload fails as "expected
    // a string".
    return ValueCodec<std::string>::read(s, v.name);
  }
  static void write(Writer& w, const MediaType::Other& v) { w.string(v.name); }
};

template <>
struct Enum<MediaType> {
  static constexpr std::string_view name = "MediaType";
  // Only Other is a newtype variant. A bare "Other" is rejected because its name cannot be
  // supplied that way.
  static constexpr std::array variants = {unit_variant("Book"), unit_variant("Music"),
                                          unit_variant("Video"), unit_variant("Podcast"),
                                          newtype_variant("Other")};
};

template <>
struct Record<CertificateType::DigitalGame> {
  using T = CertificateType::DigitalGame;
  // The JSON text writer emits keys in this tuple order and the debug text lists fields in it. The
  // text reader's array form also takes elements in this order, so adding a field changes the
  // required array length.
  static constexpr auto fields = std::tuple{
      field<&T::platform>("platform"),
      field<&T::game_id>("game_id"),
      field<&T::edition>("edition"),
  };
};

template <>
struct Record<CertificateType::GameItem> {
  using T = CertificateType::GameItem;
  // The attributes map is written in key order by every writer, whatever order the input gave.
  static constexpr auto fields = std::tuple{
      field<&T::game_id>("game_id"),
      field<&T::item_type>("item_type"),
      field<&T::item_id>("item_id"),
      field<&T::attributes>("attributes"),
  };
};

template <>
struct Record<CertificateType::DigitalCollectible> {
  using T = CertificateType::DigitalCollectible;
  // Three of the four fields are optional, so only collection_id must be present.
  static constexpr auto fields = std::tuple{
      field<&T::collection_id>("collection_id"),
      field<&T::item_number>("item_number"),
      field<&T::total_supply>("total_supply"),
      field<&T::rarity>("rarity"),
  };
};

template <>
struct Record<CertificateType::SoftwareLicense> {
  using T = CertificateType::SoftwareLicense;
  // Both seats and expires are optional; a set expires reads from and writes to a bare integer.
  static constexpr auto fields = std::tuple{
      field<&T::software_id>("software_id"),
      field<&T::license_type>("license_type"),
      field<&T::seats>("seats"),
      field<&T::expires>("expires"),
  };
};

template <>
struct Record<CertificateType::DigitalMedia> {
  using T = CertificateType::DigitalMedia;
  // The first field is a nested enum, so its JSON value is a string or a one-key map rather than a
  // scalar.
  static constexpr auto fields = std::tuple{
      field<&T::media_type>("media_type"),
      field<&T::content_id>("content_id"),
      field<&T::format>("format"),
  };
};

template <>
struct Record<CertificateType::AcademicCredential> {
  using T = CertificateType::AcademicCredential;
  // date_awarded is not optional, so leaving it out fails with a missing-field error.
  static constexpr auto fields = std::tuple{
      field<&T::institution>("institution"),
      field<&T::credential_type>("credential_type"),
      field<&T::field_of_study>("field_of_study"),
      field<&T::date_awarded>("date_awarded"),
  };
};

template <>
struct Record<CertificateType::ProfessionalLicense> {
  using T = CertificateType::ProfessionalLicense;
  // With five fields, the array form needs exactly five elements; four fail with an invalid-length
  // error.
  static constexpr auto fields = std::tuple{
      field<&T::issuing_authority>("issuing_authority"),
      field<&T::license_type>("license_type"),
      field<&T::license_number>("license_number"),
      field<&T::jurisdiction>("jurisdiction"),
      field<&T::expires>("expires"),
  };
};

template <>
struct Record<CertificateType::ArtworkProvenance> {
  using T = CertificateType::ArtworkProvenance;
  // year_created is a number, so a quoted year such as "1889" fails to read.
  static constexpr auto fields = std::tuple{
      field<&T::artist>("artist"),
      field<&T::title>("title"),
      field<&T::medium>("medium"),
      field<&T::year_created>("year_created"),
  };
};

template <>
struct Record<CertificateType::DataProvenance> {
  using T = CertificateType::DataProvenance;
  // collected_at accepts the full u64 range; larger integers are taken as floating point and
  // rejected.
  static constexpr auto fields = std::tuple{
      field<&T::data_type>("data_type"),
      field<&T::source_id>("source_id"),
      field<&T::collected_at>("collected_at"),
  };
};

template <>
struct Record<CertificateType::Custom> {
  using T = CertificateType::Custom;
  // Two required fields, so an array of three elements leaves trailing characters.
  static constexpr auto fields = std::tuple{
      field<&T::type_uri>("type_uri"),
      field<&T::schema_version>("schema_version"),
  };
};

template <>
struct Enum<CertificateType> {
  static constexpr std::string_view name = "CertificateType";
  // These names appear, in this order, in the unknown-variant message ("expected one of ..."), and
  // they serve as the JSON tag of each alternative.
  static constexpr std::array variants = {
      struct_variant("DigitalGame"),         struct_variant("GameItem"),
      struct_variant("DigitalCollectible"),  struct_variant("SoftwareLicense"),
      struct_variant("DigitalMedia"),        struct_variant("AcademicCredential"),
      struct_variant("ProfessionalLicense"), struct_variant("ArtworkProvenance"),
      struct_variant("DataProvenance"),      struct_variant("Custom"),
  };
};

// Compiled once, in certificate_type.cpp.
extern template struct ValueCodec<CertificateType>;
extern template struct ValueCodec<MediaType>;
extern template struct ValueCodec<Rarity>;

}  // namespace kelvarn::core::json
