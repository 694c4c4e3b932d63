// Store names as they may be shown: a password in a URI never is.
#include "names.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char *name;
    const char *given;
    const char *shown;
};

const NameCase name_cases[] = {
    {"FilePath", "/srv/tills/store.db", "/srv/tills/store.db"},
    {"FilePathThatLooksLikeAUri", "/tmp/user:pw@host/store.db", "/tmp/user:pw@host/store.db"},
    {"UriWithoutPassword", "postgresql://till@db1/shop12", "postgresql://till@db1/shop12"},
    {"PasswordInAuthority", "postgresql://till:s3cret@db1:5432/shop12", "postgresql://till:***@db1:5432/shop12"},
    {"ShortScheme", "postgres://till:s3cret@db1/shop12", "postgres://till:***@db1/shop12"},
    {"PasswordWithoutPath", "postgresql://till:s3cret@db1", "postgresql://till:***@db1"},
    {"PasswordParameter", "postgresql:///shop12?host=/run/postgresql&password=s3cret",
     "postgresql:///shop12?host=/run/postgresql&password=***"},
    {"PasswordParameterFirst", "postgresql://db1/shop12?password=s3cret&sslmode=require",
     "postgresql://db1/shop12?password=***&sslmode=require"},
    {"BothPlaces", "postgresql://till:a@db1/shop12?password=b", "postgresql://till:***@db1/shop12?password=***"},
    {"AtSignInTheQueryOnly", "postgresql://db1/shop12?user=a@b", "postgresql://db1/shop12?user=a@b"},
    {"SeveralHosts", "postgresql://till:s3cret@db1:5432,db2:5432/shop12?target_session_attrs=read-write",
     "postgresql://till:***@db1:5432,db2:5432/shop12?target_session_attrs=read-write"},
};

class ShownName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ShownName, MasksAnyPassword)
{
    const NameCase &c = GetParam();
    EXPECT_EQ(store::shown_name(c.given), c.shown);
    EXPECT_EQ(store::is_server_name(c.given), std::string(c.given).starts_with("postgres"));
}

std::string case_name(const ::testing::TestParamInfo<NameCase> &param_info)
{
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Names, ShownName, ::testing::ValuesIn(name_cases), case_name);

} // namespace
