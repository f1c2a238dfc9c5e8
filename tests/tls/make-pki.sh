#!/usr/bin/env bash
# Builds the test PKI in the folder given as $1 with the openssl command.
set -euo pipefail
out=$1
cd "$out"
MAKER_OID=${MAKER_OID:-1.3.6.1.4.1.32473.1.1}

mkdir -p newcerts
: > index.txt
echo 1000 > serial
echo 1000 > crlnumber

cat > ca.cnf <<CNF
[ ca ]
default_ca = CA_default
[ CA_default ]
dir = .
database = ./index.txt
new_certs_dir = ./newcerts
certificate = ./ca.pem
private_key = ./ca.key
serial = ./serial
crlnumber = ./crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
preserve = yes
[ policy_any ]
domainComponent = optional
organizationName = optional
commonName = supplied
[ req ]
distinguished_name = dn
[ dn ]
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ wronghost_ext ]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:wrong.invalid
authorityKeyIdentifier = keyid
[ machine_ext ]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth, clientAuth, $MAKER_OID
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.3.6.1.4.1.32473.1.2 = ASN1:UTF8String:Kivora machine
[ machine_noeku_ext ]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ notca_ext ]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
CNF

q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }
eckey() { q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
rsakey() { q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }
csr() { q openssl req -new -config ca.cnf -key "$1.key" -subj "$2" -out "$1.csr"; }
# sign NAME EXT CERT KEY [extra ca args]
sign() {
  local name=$1 ext=$2 cert=$3 key=$4; shift 4
  q openssl ca -batch -config ca.cnf -cert "$cert" -keyfile "$key" -extensions "$ext" \
    -in "$name.csr" -out "$name.pem" -notext "$@"
}
selfsign() {
  local name=$1 ext=$2; shift 2
  q openssl ca -batch -config ca.cnf -selfsign -keyfile "$name.key" -extensions "$ext" \
    -in "$name.csr" -out "$name.pem" -notext "$@"
}
far=$(date -u -d '+3650 days' +%Y%m%d%H%M%SZ)

# Trusted CA, its leaves, a revoked one with a CRL, an expired and a not yet valid one.
eckey ca.key; csr ca "/O=Kivora Test/CN=Kiv Test CA"; selfsign ca ca_ext -startdate 20240101000000Z -enddate "$far"
rsakey server.key; csr server "/CN=localhost"; sign server leaf_ext ca.pem ca.key
eckey client.key; csr client "/CN=kiv client"; sign client leaf_ext ca.pem ca.key
eckey revoked.key; csr revoked "/CN=revoked"; sign revoked leaf_ext ca.pem ca.key
eckey expired.key; csr expired "/CN=expired"; sign expired leaf_ext ca.pem ca.key -startdate 20200101000000Z -enddate 20210101000000Z
eckey notyet.key; csr notyet "/CN=notyet"; sign notyet leaf_ext ca.pem ca.key \
  -startdate "$(date -u -d '+2 days' +%Y%m%d%H%M%SZ)" -enddate "$far"
eckey wronghost.key; csr wronghost "/CN=wronghost"; sign wronghost wronghost_ext ca.pem ca.key
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem -crl_reason keyCompromise
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem

# A CA nobody trusts and a leaf of it.
eckey other.key; csr other "/CN=Kiv Other CA"; selfsign other ca_ext -startdate 20240101000000Z -enddate "$far"
eckey stranger.key; csr stranger "/CN=stranger"; sign stranger leaf_ext other.pem other.key

# The domain example.test: two CAs of different age, a newer one that is no CA, machine
# certificates with and without the maker's usage.
eckey dca_old.key; csr dca_old "/DC=test/DC=example/CN=Example Old CA"; selfsign dca_old ca_ext -startdate 20240101000000Z -enddate "$far"
eckey dca.key; csr dca "/DC=test/DC=example/CN=Example CA"; selfsign dca ca_ext -startdate 20250101000000Z -enddate "$far"
eckey dca_notca.key; csr dca_notca "/DC=test/DC=example/CN=Example Not CA"; selfsign dca_notca notca_ext -startdate 20250601000000Z -enddate "$far"
eckey machine.key; csr machine "/CN=machine.example.test"; sign machine machine_ext dca.pem dca.key -startdate 20250201000000Z -enddate "$far"
eckey machine_old.key; csr machine_old "/CN=old.example.test"; sign machine_old machine_ext dca.pem dca.key -startdate 20250101000000Z -enddate "$far"
eckey machine_noeku.key; csr machine_noeku "/CN=noeku.example.test"; sign machine_noeku machine_noeku_ext dca.pem dca.key -startdate 20250301000000Z -enddate "$far"

# Other forms: DER, an encrypted key.
q openssl x509 -in server.pem -outform DER -out server.der
q openssl pkey -in client.key -aes256 -passout pass:secret-phrase -out client_enc.key
q openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:p12-pass -out client.p12

chmod 600 ./*.key
rm -f ./*.csr
