#include "app/update_signature.h"

#include <openssl/evp.h>

#include <memory>

namespace update_signature {

bool verify(const QByteArray& data, const QByteArray& signature, const QByteArray& publicKey) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()), 32),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                            size_t(data.size())) == 1;
}

QByteArray releasePublicKey() {
    // The release signing key's public half; its private half never leaves the release machine.
    return QByteArray::fromBase64(QByteArrayLiteral("H/7q79XEAhzZxkq/DAhmo3AE64QKbTS9fDEhfMzNb8M="));
}

}  // namespace update_signature
