// LazyCrypto.h — the functions of libcrypto that Security calls, opened at
// their first use (Kelvane/KRLazyLibrary.h). Included instead of OpenSSL's
// headers.
#pragma once

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Kelvane/KRLazyLibrary.h"

// Lets code call libcrypto by its usual function names while the calls go through a table instead
// of a direct link. One list of names produces the table, and a macro for each name turns an
// ordinary call into a call through sec::lazy::crypto(). The library name follows the OpenSSL
// headers compiled against, so "libcrypto.so.3" results when OPENSSL_SHLIB_VERSION is 3. A source
// that includes this needs no change to its calls, but each function it uses must be in both the
// list and the macros.
#define SEC_CRYPTO_LIBRARY "libcrypto.so." KR_LAZY_STRING(OPENSSL_SHLIB_VERSION)

// Applies X to each name, so the declaration here and the definition in LazyCrypto.cpp are built
// from the same list and cannot drift apart. A name added here also needs its redirect below;
// without one, calls still refer to the linker's symbol.
#define SEC_CRYPTO_FUNCTIONS(X) \
  X(BIO_ctrl) \
  X(BIO_free) \
  X(BIO_new) \
  X(BIO_new_mem_buf) \
  X(BIO_s_mem) \
  X(BIO_s_secmem) \
  X(CRYPTO_memcmp) \
  X(EVP_CIPHER_CTX_ctrl) \
  X(EVP_CIPHER_CTX_free) \
  X(EVP_CIPHER_CTX_new) \
  X(EVP_CIPHER_fetch) \
  X(EVP_CipherFinal_ex) \
  X(EVP_CipherInit_ex2) \
  X(EVP_CipherUpdate) \
  X(EVP_DigestFinal_ex) \
  X(EVP_DigestInit_ex2) \
  X(EVP_DigestSign) \
  X(EVP_DigestSignInit) \
  X(EVP_DigestUpdate) \
  X(EVP_DigestVerify) \
  X(EVP_DigestVerifyInit) \
  X(EVP_MD_CTX_free) \
  X(EVP_MD_CTX_new) \
  X(EVP_MD_CTX_reset) \
  X(EVP_MD_fetch) \
  X(EVP_MD_get_block_size) \
  X(EVP_MD_get_size) \
  X(EVP_PKEY_Q_keygen) \
  X(EVP_PKEY_free) \
  X(EVP_PKEY_get_utf8_string_param) \
  X(EVP_PKEY_is_a) \
  X(EVP_sha256) \
  X(OPENSSL_cleanse) \
  X(OSSL_PARAM_construct_end) \
  X(OSSL_PARAM_construct_size_t) \
  X(PEM_read_bio_PUBKEY) \
  X(PEM_read_bio_PrivateKey) \
  X(PEM_write_bio_PUBKEY) \
  X(PEM_write_bio_PrivateKey) \
  X(d2i_PUBKEY) \
  X(i2d_PUBKEY)

namespace sec::lazy {

// Has to stay above the redirects: once those macros exist, the names in the list could be
// replaced while the table is being declared.
KR_LAZY_DECLARE_TABLE(CryptoFunctions, crypto, SEC_CRYPTO_FUNCTIONS)

}  // namespace sec::lazy

#ifndef KR_LAZY_NO_REDIRECT
// The redirects come after the OpenSSL headers, whose own declarations they would otherwise
// rewrite. Inside its own expansion a macro name is not expanded again, so the trailing BIO_ctrl
// is the table's member. OpenSSL macros are caught as well: BIO_get_mem_data expands to BIO_ctrl
// and so uses the table. Having no parameters, the macros also work where a function is passed as
// a value, as with EVP_PKEY_free as a deleter.
#define BIO_ctrl (::sec::lazy::crypto().BIO_ctrl)
#define BIO_free (::sec::lazy::crypto().BIO_free)
#define BIO_new (::sec::lazy::crypto().BIO_new)
#define BIO_new_mem_buf (::sec::lazy::crypto().BIO_new_mem_buf)
#define BIO_s_mem (::sec::lazy::crypto().BIO_s_mem)
#define BIO_s_secmem (::sec::lazy::crypto().BIO_s_secmem)
#define CRYPTO_memcmp (::sec::lazy::crypto().CRYPTO_memcmp)
#define EVP_CIPHER_CTX_ctrl (::sec::lazy::crypto().EVP_CIPHER_CTX_ctrl)
#define EVP_CIPHER_CTX_free (::sec::lazy::crypto().EVP_CIPHER_CTX_free)
#define EVP_CIPHER_CTX_new (::sec::lazy::crypto().EVP_CIPHER_CTX_new)
#define EVP_CIPHER_fetch (::sec::lazy::crypto().EVP_CIPHER_fetch)
#define EVP_CipherFinal_ex (::sec::lazy::crypto().EVP_CipherFinal_ex)
#define EVP_CipherInit_ex2 (::sec::lazy::crypto().EVP_CipherInit_ex2)
#define EVP_CipherUpdate (::sec::lazy::crypto().EVP_CipherUpdate)
#define EVP_DigestFinal_ex (::sec::lazy::crypto().EVP_DigestFinal_ex)
#define EVP_DigestInit_ex2 (::sec::lazy::crypto().EVP_DigestInit_ex2)
#define EVP_DigestSign (::sec::lazy::crypto().EVP_DigestSign)
#define EVP_DigestSignInit (::sec::lazy::crypto().EVP_DigestSignInit)
#define EVP_DigestUpdate (::sec::lazy::crypto().EVP_DigestUpdate)
#define EVP_DigestVerify (::sec::lazy::crypto().EVP_DigestVerify)
#define EVP_DigestVerifyInit (::sec::lazy::crypto().EVP_DigestVerifyInit)
#define EVP_MD_CTX_free (::sec::lazy::crypto().EVP_MD_CTX_free)
#define EVP_MD_CTX_new (::sec::lazy::crypto().EVP_MD_CTX_new)
#define EVP_MD_CTX_reset (::sec::lazy::crypto().EVP_MD_CTX_reset)
#define EVP_MD_fetch (::sec::lazy::crypto().EVP_MD_fetch)
#define EVP_MD_get_block_size (::sec::lazy::crypto().EVP_MD_get_block_size)
#define EVP_MD_get_size (::sec::lazy::crypto().EVP_MD_get_size)
#define EVP_PKEY_Q_keygen (::sec::lazy::crypto().EVP_PKEY_Q_keygen)
#define EVP_PKEY_free (::sec::lazy::crypto().EVP_PKEY_free)
#define EVP_PKEY_get_utf8_string_param (::sec::lazy::crypto().EVP_PKEY_get_utf8_string_param)
#define EVP_PKEY_is_a (::sec::lazy::crypto().EVP_PKEY_is_a)
#define EVP_sha256 (::sec::lazy::crypto().EVP_sha256)
#define OPENSSL_cleanse (::sec::lazy::crypto().OPENSSL_cleanse)
#define OSSL_PARAM_construct_end (::sec::lazy::crypto().OSSL_PARAM_construct_end)
#define OSSL_PARAM_construct_size_t (::sec::lazy::crypto().OSSL_PARAM_construct_size_t)
#define PEM_read_bio_PUBKEY (::sec::lazy::crypto().PEM_read_bio_PUBKEY)
#define PEM_read_bio_PrivateKey (::sec::lazy::crypto().PEM_read_bio_PrivateKey)
#define PEM_write_bio_PUBKEY (::sec::lazy::crypto().PEM_write_bio_PUBKEY)
#define PEM_write_bio_PrivateKey (::sec::lazy::crypto().PEM_write_bio_PrivateKey)
#define d2i_PUBKEY (::sec::lazy::crypto().d2i_PUBKEY)
#define i2d_PUBKEY (::sec::lazy::crypto().i2d_PUBKEY)
#endif
