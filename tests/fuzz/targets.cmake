# The fuzz targets: tests/fuzz/fuzz_<name>.cpp with its seeds and
# reproducers in tests/fuzz/corpus/<name>/. Shared by the libFuzzer build
# (tests/fuzz/CMakeLists.txt) and the corpus replay of the default tests.
set(VIDUVURAR_FUZZ_TARGETS
  page
  file_header
  key_file
  key_backup
  sql_key
  sql_row
  audit_segment
  rotation_record
  key_store
  page_frame
  store_image
  sealed_blob
  audit_recovery
  jsonb
  json_text
  json_skim
  catalog_record
  json_path
  sql_text
  fts_text
  fts_value
  tree_ops
  ann_segment
  memory_region_row
  sealed_atom
  sealed_segment
)

# The targets that read only what the storage layers make: they link the
# engine's common and storage objects alone (tests/fuzz/CMakeLists.txt), so
# a first `make fuzz` builds and runs them without waiting for the SQL layers.
set(VIDUVURAR_FUZZ_STORAGE_TARGETS
  page
  file_header
  key_file
  key_backup
  audit_segment
  rotation_record
  key_store
  page_frame
  store_image
  sealed_blob
  audit_recovery
  tree_ops
)
