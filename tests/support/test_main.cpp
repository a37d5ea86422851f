/*
 * test_main.cpp -- the main of every test suite.  Before anything runs it
 * removes each ZEBLIB_* variable of the caller's environment, so that no
 * test (nor a program a test runs, which inherits the environment) reads a
 * setting of the person or machine running the suite.  A test that needs a
 * variable sets it itself (zt::scoped_env, or the child's environment).
 */
#include "support/environment.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    zt::clear_library_environment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
