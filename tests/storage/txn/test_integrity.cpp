#include <gtest/gtest.h>

#include "storage/txn/integrity_support.hpp"

namespace viduvurar::testing_support {
namespace {

TEST(IntegrityCheck, FreshFileIsClean) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "fresh.db");
  const IntegrityReport report = take(db.m().integrity_check());
  EXPECT_TRUE(report.ok()) << describe(report);
  EXPECT_EQ(report.pages_checked, 1u);
  EXPECT_EQ(report.error_count(), 0u);
  EXPECT_EQ(report.tampered_count(), 0u);
}

TEST(IntegrityCheck, DamageFixtureIsCleanBeforeDamage) {
  DamageFixture fx;
  const IntegrityReport report = fx.check();
  EXPECT_TRUE(report.ok()) << describe(report);
  std::cerr << "pages " << report.pages_checked << " hwm " << fx.slot().high_water_mark << " pf " << fx.slot().pending_free_head << " alpha " << fx.alpha().leaves.size() << " branches " << fx.alpha().branches.size() << " tables " << fx.slot().named_tables.size() << "\n";
}

}  // namespace
}  // namespace viduvurar::testing_support
