// Bindings against a real database: validation tokens from the store's
// generation, the claim-level binding of a file and the active type of an
// identifier; and the claim-level lookup's fallbacks for folders.
#include <gtest/gtest.h>

#include <string>

#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/icons/IconFixture.h"
#include "VXStore/VXStore.h"
#include "icons/BindingDatabase.h"
#include "icons/BindingServices.h"

using namespace Quaybell::Icons;
using namespace iconstest;

namespace {

using BindingDatabase = IconFixture;

uint32_t generationOf(_QBDatabase* db) { return VXStoreGetGeneration(_QBDatabaseGetStore(db)); }

// A token holds three numbers. With the store unchanged it is current; once the store has changed,
// a bindable found under its key with the same generation makes it stale, which is still usable,
// while another generation or no bindable makes it invalid.
TEST_F(BindingDatabase, TokensFollowTheStoreTheClaimAndTheType) {
  const VXStoreUnitID claim = iconClaim(kQBBindingMapExtension, {"valid"}, "valid.icns", 0);
  ASSERT_NE(claim, 0u);
  const QBClaimData* claimData = _QBClaimGet(db_, claim);
  ASSERT_NE(claimData, nullptr);
  JWTypeID typeUnit = 0;
  const _JWTypeData* typeData = _JWGetActiveTypeForKRStringIdentifier(db_, KRSTR("com.example.doc"), &typeUnit);
  ASSERT_NE(typeData, nullptr);

  FileInfoBinding file(KRSTR("valid"), 0, 0);
  JWXBinding type(KRSTR("com.example.doc"));
  struct Row {
    const char* what;
    Binding* binding;
    // Key and generation are copied here, before the loop writes to the store, so the checks do
    // not read through claimData or typeData afterwards.
    uint32_t key;
    uint32_t generation;
  } rows[] = {
      {"a file by its claim", &file, claimData->key, claimData->generation},
      {"a type by its active unit", &type, typeData->key, typeData->generation},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken anew in each pass: the first row's write has already moved the store on, and an older
    // token would start out stale.
    QBBindingValidationToken token = row.binding->getValidationToken();
    EXPECT_EQ(token.storeGeneration, generationOf(db_));
    EXPECT_EQ(token.bindableKey, row.key);
    EXPECT_EQ(token.bindableGeneration, row.generation);
    EXPECT_EQ(row.binding->getValidationState(token), kQBBindingValidationStateCurrent);
    // Any change of the store: still usable, since the bindable is the same.
    (void)db_.string("an unrelated change");
    EXPECT_NE(token.storeGeneration, generationOf(db_));
    EXPECT_EQ(row.binding->getValidationState(token), kQBBindingValidationStateStale);
    // A bindable of another generation: invalid.
    QBBindingValidationToken older = token;
    // Key and store generation stay as they were, so this one number accounts for the change from
    // stale to invalid.
    older.bindableGeneration += 1;
    EXPECT_EQ(row.binding->getValidationState(older), kQBBindingValidationStateInvalid);
  }
  // The claim gone, its key names nothing.
  QBBindingValidationToken token = file.getValidationToken();
  // The token was taken just before, so the removal is the one change between asking for it and
  // checking it.
  ASSERT_EQ(_QBClaimRemove(db_, claim), 0);
  EXPECT_EQ(file.getValidationState(token), kQBBindingValidationStateInvalid);
  // A binding's own kind of token: bundles and custom icons are always current.
  BundleBinding bundle(fileURL(appPath_, true).get());
  QBBindingValidationToken none = bundle.getValidationToken();
  EXPECT_EQ(none.storeGeneration + none.bindableKey + none.bindableGeneration, 0u);
  // The token is all zeros, so a bundle's answer does not come from a generation or a key that was
  // recorded in it.
  EXPECT_EQ(bundle.getValidationState(none), kQBBindingValidationStateCurrent);
}

TEST_F(BindingDatabase, ClaimLevelBindingsOfFoldersAndPackagesFallBackToPlainItems) {
  QBContext context{kr::Ref<_QBDatabase>(db_.get())};
  struct Row {
    const char* what;
    uint32_t fileType;
    const char* extension;
    uint64_t flags;
    bool found;
  } rows[] = {
      {"a claimed extension", 0, "exdoc", 0, true},
      {"a claimed type code", 0x666C6472, nullptr, 0, true},  // 'fldr'
      {"a folder without extension by its code, asked again as a plain item", 0x666C6472, nullptr,
       kBindingFlagDirectory, true},
      {"an unclaimed extension", 0, "nothing", 0, false},
      {"nothing to go on", 0, nullptr, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh binding for each row, so that a bundle left by an earlier row cannot pass for a
    // result.
    QBBinding binding;
    // The string made for the extension lives until the end of the whole expression, so the raw
    // pointer is good for the call. A null extension reaches the function as null.
    EXPECT_EQ(findClaimLevelBinding(&context, row.fileType, row.extension ? kr::makeString(row.extension).get() : nullptr,
                                    row.flags, &binding),
              row.found);
    if (row.found) {
      EXPECT_EQ(binding.bundle, app_);
    }
  }
  QBBinding binding;
  // A missing context gives no binding, though the first row finds one for the same extension.
  EXPECT_FALSE(findClaimLevelBinding(nullptr, 0, KRSTR("exdoc"), 0, &binding));
}

}  // namespace
