#!/usr/bin/env bash
# The release build's signing step: with a certificate from the environment the setup file gets
# an Authenticode signature that osslsigncode verifies; without one it stays unsigned and the step
# says so. The certificate is a throwaway one made here.
set -euo pipefail
sign="$1" program="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=KL&Q test signer" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey key.pem -in cert.pem -out signer.p12 -passout pass:'s3cret pass' 2>/dev/null

cp "$program" unsigned.exe
said=$(env -u KLQ_SIGN_CERT "$sign" unsigned.exe)
[ "$said" = "unsigned.exe is unsigned: KLQ_SIGN_CERT names no certificate" ] || { echo "said: $said"; exit 1; }
cmp -s "$program" unsigned.exe || { echo "the unsigned file changed"; exit 1; }
if osslsigncode verify -in unsigned.exe >/dev/null 2>&1; then echo "an unsigned file verified"; exit 1; fi

cp "$program" KLQ-Setup.exe
said=$(KLQ_SIGN_CERT=signer.p12 KLQ_SIGN_PASSWORD='s3cret pass' "$sign" KLQ-Setup.exe)
[ "$said" = "KLQ-Setup.exe is signed" ] || { echo "said: $said"; exit 1; }
osslsigncode verify -CAfile cert.pem -in KLQ-Setup.exe > verify.txt 2>&1 || { cat verify.txt; exit 1; }
grep -q "Signature verification: ok" verify.txt || { cat verify.txt; exit 1; }

# A wrong password signs nothing and fails the build.
cp "$program" wrong.exe
if KLQ_SIGN_CERT=signer.p12 KLQ_SIGN_PASSWORD=wrong "$sign" wrong.exe >/dev/null 2>&1; then
  echo "signed with a wrong password"; exit 1
fi
cmp -s "$program" wrong.exe || { echo "a failed signing changed the file"; exit 1; }
echo ok
