// The contact page of a volume whose header predates groups.
#include <gtest/gtest.h>

#include <QLabel>

#include "engine/volume/tests/volume_fixture.h"
#include "ui/admin/admin_page.h"
#include "ui/admin/admin_property_sheet.h"
#include "ui/admin/contact_page.h"
#include "ui/tests/ui_test_support.h"

namespace {

// Compares the contact label with its exact text, so a change to the wording or the blank line in
// it fails here too.
TEST(AdminSheetOldHeader, AnOldHeaderBelongsToTheDefaultGroupAndHasNoRemotePage) {
    ensure_test_app();
    vmk_test::TempDir dir;
    vmk_test::VolumeRecipe recipe;
    // The header version is the one recipe field changed; the volume is written before the sheet
    // gets its path.
    recipe.header_version = HEADER_VERSION_200;
    const std::string path = dir / "old.vmkv";
    vmk_test::make_volume(path, recipe);
    C_ADMIN_SHEET sheet(nullptr, path.c_str());
    EXPECT_EQ(sheet.findChild<QLabel*>(QString::number(IDC_ADMIN_CONTACT_TEXT))->text(),
              "No contact has been specified.\n\nGroup: Default");
    EXPECT_EQ(sheet.page_count(), 2);
    EXPECT_FALSE(sheet.state().serial_text.empty());
}

}  // namespace
