/*
 * Checks the static model table catalog::CATALOG against the lookups built on it. find_row is
 * expected to return the earliest row matching both id and kind, to prefer the sync row when an id
 * has a sync and an async row, and on failure to list every id of the requested kind.
 * image_input_of and wants_input_image are checked on model names alone, case-sensitively. Further
 * tests hold each row to the endpoints and async flag its kind allows, and check that no id
 * repeats with the same async flag.
 */
#include "nimbra/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <set>
#include <string>

#include "orvik/text.hpp"

namespace {

using catalog::Endpoint;
using catalog::ImageInput;
using catalog::ModelKind;

// Every id of the kind in catalog order, duplicates included.
std::string ids_of(ModelKind kind) {
  // Built from the table itself, so the expected error texts below follow any change to the
  // table's ids or their order.
  return text::join_comma(catalog::CATALOG |
                          std::views::filter([&](const auto& row) { return row.kind == kind; }) |
                          std::views::transform(&catalog::ModelRow::id));
}

TEST(Catalog, FindRowFindsEveryIdOfItsKindAtItsFirstRow) {
  for (const catalog::ModelRow& row : catalog::CATALOG) {
    SCOPED_TRACE(std::string(row.id));
    const auto found = catalog::find_row(row.id, row.kind);
    ASSERT_TRUE(found.has_value()) << found.error();
    const auto first = std::ranges::find_if(catalog::CATALOG, [&](const catalog::ModelRow& r) {
      return r.id == row.id && r.kind == row.kind;
    });
    // Compared by address, so for an id listed twice under one kind the first row must be the one
    // returned.
    EXPECT_EQ(*found, &*first);
  }
}

TEST(Catalog, FindRowPrefersTheSyncLaneOfADoubleLanedId) {
  for (const char* model : {"qwen-image-plus", "qwen-image"}) {
    SCOPED_TRACE(model);
    const auto row = catalog::find_row(model, ModelKind::Image);
    ASSERT_TRUE(row.has_value()) << row.error();
    // Since find_row returns the earliest matching row, the sync MultimodalGeneration row must
    // come before the async Text2Image row in the table.
    EXPECT_EQ((*row)->endpoint, Endpoint::MultimodalGeneration);
    EXPECT_FALSE((*row)->async);
    // The async lane exists too, on Text2Image.
    EXPECT_TRUE(std::ranges::any_of(catalog::CATALOG, [&](const catalog::ModelRow& r) {
      return r.id == model && r.async && r.endpoint == Endpoint::Text2Image;
    }));
  }
}

// The message quotes the id with quote, backslash and newline escaped, keeps its case and
// surrounding spaces as given, lists only the ids of the requested kind, and names that kind in
// lowercase.
TEST(Catalog, FindRowFailureNamesTheKindsIds) {
  struct Case {
    const char* name;
    std::string model;
    ModelKind kind;
    std::string message;
  } cases[] = {
      {"id of another kind", "qwen3.8-max", ModelKind::Image,
       "unknown image model \"qwen3.8-max\" — the catalog knows: " + ids_of(ModelKind::Image) +
           " (see `orvik nimbra models --kind image`)"},
      {"case differs", "QWEN3.8-MAX", ModelKind::Chat,
       "unknown chat model \"QWEN3.8-MAX\" — the catalog knows: " + ids_of(ModelKind::Chat) +
           " (see `orvik nimbra models --kind chat`)"},
      {"quote and control characters escaped", "a\"b\\c\nd", ModelKind::Speech,
       "unknown speech model \"a\\\"b\\\\c\\nd\" — the catalog knows: " +
           ids_of(ModelKind::Speech) + " (see `orvik nimbra models --kind speech`)"},
      {"no trimming", " qwen3.8-max", ModelKind::Chat,
       "unknown chat model \" qwen3.8-max\" — the catalog knows: " + ids_of(ModelKind::Chat) +
           " (see `orvik nimbra models --kind chat`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = catalog::find_row(c.model, c.kind);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error(), c.message);
  }
}

// Name rules apply in order and case-sensitively: a wan2.7 id takes Media before any other rule,
// r2v beats kf2v when both appear, and anything unmatched, the empty name included, falls back to
// ImgUrl.
TEST(Catalog, ImageInputOf) {
  struct Case {
    const char* model;
    ImageInput want;
  } cases[] = {
      {"wan2.7-i2v", ImageInput::Media},  // the wan2.7 rule comes first
      {"wan2.7-r2v", ImageInput::Media},
      {"wan2.6-i2v", ImageInput::ImgUrl},
      {"wan2.2-kf2v-flash", ImageInput::Keyframes},
      {"wan2.6-r2v-flash", ImageInput::ReferenceUrls},
      {"x-r2v-kf2v", ImageInput::ReferenceUrls},
      {"wan2.", ImageInput::ImgUrl},
      {"WAN2.7-i2v", ImageInput::ImgUrl},
      {"", ImageInput::ImgUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(catalog::image_input_of(c.model), c.want);
  }
}

// i2v, r2v and kf2v ids and names beginning "qwen-image-edit" want an input image; "wan2.6-image"
// does but its "-pro" variant does not, and a capital letter turns a match into a miss.
TEST(Catalog, WantsInputImage) {
  struct Case {
    const char* model;
    bool want;
  } cases[] = {
      {"wan2.2-kf2v-flash", true}, {"wan2.6-r2v-flash", true}, {"wan2.7-i2v", true},
      {"x-i2v-y", true},           {"qwen-image-edit", true},  {"qwen-image-edit-max", true},
      {"qwen-image-editor", true}, {"wan2.6-image", true},     {"wan2.6-image-pro", false},
      {"wan2.7-image-pro", false}, {"wan2.6-t2v", false},      {"qwen-image-2.0", false},
      {"qwen-image-edi", false},   {"Wan2.6-image", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(catalog::wants_input_image(c.model), c.want);
  }
}

// The lanes each kind may use; the handlers rely on them.
TEST(Catalog, EveryRowUsesALaneOfItsKind) {
  for (const catalog::ModelRow& row : catalog::CATALOG) {
    SCOPED_TRACE(std::string(row.id));
    EXPECT_FALSE(row.id.empty());
    EXPECT_FALSE(row.shape.empty());
    EXPECT_FALSE(row.probe.empty());
    switch (row.kind) {
      case ModelKind::Chat:
        EXPECT_EQ(row.endpoint, Endpoint::ChatCompletions);
        EXPECT_FALSE(row.async);
        // A model that must stream is one that reads attachments.
        EXPECT_TRUE(!row.omni || row.takes.bits != catalog::NO_MEDIA.bits);
        break;
      case ModelKind::Image:
        EXPECT_EQ(row.takes.bits, catalog::NO_MEDIA.bits);
        // Among image rows, only MultimodalGeneration is sync; ImageGeneration and Text2Image rows
        // must be async.
        EXPECT_EQ(row.async, row.endpoint != Endpoint::MultimodalGeneration);
        EXPECT_TRUE(row.endpoint == Endpoint::MultimodalGeneration ||
                    row.endpoint == Endpoint::ImageGeneration ||
                    row.endpoint == Endpoint::Text2Image);
        break;
      case ModelKind::Video:
        EXPECT_EQ(row.endpoint, Endpoint::VideoSynthesis);
        EXPECT_TRUE(row.async);
        break;
      case ModelKind::Speech:
        EXPECT_EQ(row.endpoint, Endpoint::MultimodalGeneration);
        EXPECT_FALSE(row.async);
        break;
      case ModelKind::Asr:
        // An Asr row is async exactly when it uses Transcription and sync when it uses
        // ChatCompletions.
        EXPECT_EQ(row.async, row.endpoint == Endpoint::Transcription);
        EXPECT_TRUE(row.endpoint == Endpoint::ChatCompletions ||
                    row.endpoint == Endpoint::Transcription);
        break;
    }
  }
}

TEST(Catalog, ChatModelsTakingAKindComeFromTheTable) {
  // The ids come back comma-joined in table order, with one model appearing in both the image and
  // the audio list.
  EXPECT_EQ(catalog::chat_models_taking(catalog::Media::Image),
            "qwen3-vl-plus, qwen3-vl-flash, qwen-vl-max, qvq-max, qwen3-omni-flash");
  EXPECT_EQ(catalog::chat_models_taking(catalog::Media::Audio), "qwen3-omni-flash");
  EXPECT_FALSE(
      catalog::find_row("qwen3.8-max", ModelKind::Chat).value()->takes.has(catalog::Media::Image));
}

// An id has one row per lane at most; only the first row of an id and kind
// is ever found.
TEST(Catalog, NoIdHasTwoRowsOnOneLane) {
  // The key is id plus async flag, without kind, so an id may never repeat on one lane even under
  // a different kind.
  std::set<std::pair<std::string_view, bool>> seen;
  for (const catalog::ModelRow& row : catalog::CATALOG)
    EXPECT_TRUE(seen.emplace(row.id, row.async).second) << row.id;
}

}  // namespace
