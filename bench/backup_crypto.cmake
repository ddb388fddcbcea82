# The backup's file crypto engine against OpenSSL's own AES-128-CTR on the same file.
if(TARGET tavik_backup_engine)
  tavik_add_bench(backup_crypto_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_crypto.cpp
    DEPS tavik_backup_engine tavik_platform OpenSSL::Crypto)
endif()
