# Third-party libraries, all from Debian packages (scripts/apt-packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)               # AES-CTR, key wrap, HMAC, HKDF, PBKDF2, SHA-256, RNG
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)   # Argon2id key derivation
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)   # XXH64 page checksums
find_package(fmt REQUIRED)                      # message formatting
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)      # Unicode character properties
# Snowball stemmers (libstemmer-dev ships no pkg-config file): the English
# stemmer of the text-search configuration "english".
find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(STEMMER_LIBRARY stemmer REQUIRED)
add_library(Stemmer::stemmer UNKNOWN IMPORTED)
set_target_properties(Stemmer::stemmer PROPERTIES IMPORTED_LOCATION ${STEMMER_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${STEMMER_INCLUDE_DIR})
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)        # like_regex of SQL/JSON paths: linear-time matching
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmpxx gmp)  # exact decimals of SQL/JSON path arithmetic
find_package(date REQUIRED CONFIG)              # date::date-tz: IANA zones over the system zoneinfo
find_package(TBB REQUIRED CONFIG)               # oneTBB work-stealing pool: chunked aggregate scans
find_package(CURL REQUIRED)                     # the language-model clients' HTTP POST

if(VIDUVURAR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
