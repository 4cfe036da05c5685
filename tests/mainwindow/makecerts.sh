#!/bin/sh
# Throw-away certificates for the tests' local HTTPS server, made in directory $1: an authority
# (ca.pem), a server certificate for 127.0.0.1 signed by it (server.pem, server.key), and a second
# authority that signed nothing (other.pem). Run by CTest before the tests that need them, so that
# those tests need not start a process themselves (the thread sanitizer does not allow it).
set -eu
d=$1
rm -rf "$d"
mkdir -p "$d"
cd "$d"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for ca in ca other; do
    openssl req -x509 $ec -days 2 -subj "/CN=Kestrix test $ca" -keyout $ca.key -out $ca.pem \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
done
printf '%s\n' subjectAltName=IP:127.0.0.1 basicConstraints=CA:FALSE \
    extendedKeyUsage=serverAuth keyUsage=critical,digitalSignature >server.ext
openssl req $ec -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
