/*
 * Builds keys and certificates by running openssl in a shell and leaving the results as files in
 * one folder. The constructor writes the config and the bookkeeping files that "openssl ca" needs,
 * then makes the two authorities, so server certificates can be signed as soon as the object
 * exists. Plain authorities come straight from "openssl req -x509"; server and expired
 * certificates go through a signing request and "openssl ca", which accepts explicit dates. Those
 * signings share index.txt and the serial file.
 */
#include "tests/support/TestCertificates.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// The paths are relative, so commands using this file first cd into the folder. copy_extensions
// carries subjectAltName from the request into the certificate; without it the names would be
// lost. unique_subject = no lets several servers share a subject such as /CN=localhost. The policy
// keeps only CN and O, so an OU in a request is left out of the certificate.
const char* const kCaConfig = R"([ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = ./index.txt
new_certs_dir = ./issued
serial = ./serial
default_md = sha256
default_days = 30
policy = any_name
copy_extensions = copy
unique_subject = no
[ any_name ]
commonName = optional
organizationName = optional
[ authority ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ server ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
)";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

std::string TestCertificates::run(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string output;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // The pipe was read to its end first, so the child could not block on a full pipe. Any nonzero
    // status counts as failure, whether an exit code, a signal or pclose's own -1.
    int status = pclose(pipe);
    if (status != 0) throw std::runtime_error(command + " failed:\n" + output);
    return output;
}

TestCertificates::TestCertificates(const std::string& dir) : mDir(dir) {
    std::ofstream(mDir + "/ca.cnf") << kCaConfig;
    // "openssl ca" needs an existing database, which may be empty, and a first serial number in
    // hex. Each temporary stream closes at its semicolon, so the files are complete before run
    // starts.
    std::ofstream(mDir + "/index.txt");
    std::ofstream(mDir + "/serial") << "1000\n";
    run("mkdir -p '" + mDir + "/issued'");
    makeAuthority("ca", "/O=Zovra Tests/CN=Zovra Test CA");
    makeAuthority("ca2", "/O=Elsewhere/CN=Other CA");
}

void TestCertificates::makeAuthority(const std::string& name, const std::string& subject) {
    run("cd '" + mDir + "' && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " +
        name + ".key -out " + name + ".crt -subj '" + subject +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run("cd '" + mDir + "' && cat " + name + ".key " + name + ".crt > " + name + ".pem");
}

std::string TestCertificates::makeExpiredAuthority(const std::string& name) {
    run("cd '" + mDir + "' && openssl req -new -newkey rsa:2048 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj '/CN=Expired " + name + "'");
    run("cd '" + mDir + "' && openssl ca -batch -notext -config ca.cnf -selfsign -keyfile " +
        name + ".key -in " + name + ".csr -out " + name +
        ".crt -extensions authority -startdate 20200101000000Z -enddate 20210101000000Z");
    return crt(name);
}

std::string TestCertificates::makeServer(const Server& s) {
    const std::string cd = "cd '" + mDir + "' && ";
    std::string req = "openssl req -new -newkey rsa:2048 -nodes -keyout " + s.name + ".key -out " +
                      s.name + ".csr -subj '" + s.subject + "'";
    if (!s.altNames.empty()) req += " -addext subjectAltName=" + s.altNames;
    run(cd + req);
    std::string sign = "openssl ca -batch -notext -config ca.cnf -in " + s.name + ".csr -out " +
                       s.name + ".crt -extensions server";
    if (s.issuer == "self")
        sign += " -selfsign -keyfile " + s.name + ".key";
    else
        sign += " -cert " + s.issuer + ".crt -keyfile " + s.issuer + ".key";
    if (!s.startDate.empty()) sign += " -startdate " + s.startDate;
    if (!s.endDate.empty()) sign += " -enddate " + s.endDate;
    run(cd + sign);
    std::string parts = s.name + ".key " + s.name + ".crt";
    // The order matters: OpenSSL takes the first certificate of a chain file as the server's own
    // and the rest as its chain.
    if (s.withChain) parts += " " + s.issuer + ".crt";
    run(cd + "cat " + parts + " > " + s.name + ".pem");
    return pem(s.name);
}

std::string TestCertificates::der(const std::string& name) const {
    // The DER goes through a file because run mixes stderr text into the output it returns, which
    // would spoil binary data.
    run("cd '" + mDir + "' && openssl x509 -in " + name + ".crt -outform DER -out " + name +
        ".der");
    return slurp(mDir + "/" + name + ".der");
}
