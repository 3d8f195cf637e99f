// Credential look-up and storage over the ticket file: each call opens the
// file, does its work and closes it again.
#include <cstring>

#include "krb.h"
#include "secret.h"

extern "C" int16_t krb_get_cred(const char *service, const char *instance,
                                const char *realm, credentials *c) {
  if (!service || !instance || !realm || !c) return KRB_GENERIC_FAILURE;
  if (int16_t s = tf_init(tkt_string(), TF_MODE_READ)) return s;
  int16_t status = tf_get_pname(c->pname);
  if (status == KRB_OK) status = tf_get_pinst(c->pinst);
  if (status != KRB_OK) {
    tf_close();
    return status;
  }
  // The first record in file order with the same triple is the one.
  while ((status = tf_get_cred(c)) == KRB_OK) {
    if (std::strcmp(c->service, service) == 0 &&
        std::strcmp(c->instance, instance) == 0 &&
        std::strcmp(c->realm, realm) == 0)
      break;
  }
  tf_close();
  if (status != KRB_OK) {
    // c holds some other record's session key, or part of one.
    krb::wipe(c->session, sizeof c->session);
  }
  return status == -1 ? int16_t{CRED_NOT_FOUND} : status;
}

extern "C" int16_t save_credentials(const char *service, const char *instance,
                                    const char *realm, const des_cblock session,
                                    int16_t lifetime, int16_t kvno,
                                    const ktext *ticket, int32_t issue_date) {
  if (int16_t s = tf_init(tkt_string(), TF_MODE_WRITE)) return s;
  const int16_t status = tf_save_cred(service, instance, realm, session,
                                      lifetime, kvno, ticket, issue_date);
  tf_close();
  return status;
}
