/*
 * Holds the starter lists that the configuration writer puts into a new .drovik/config.yaml. The
 * first list names suffixes with their dot and some whole file names to consider, and the second
 * names path patterns to ignore.
 */
#include "init/starter_profile.h"

namespace drovik {

// A function-local static: the lists are built on the first call, once even when first callers
// race, and later calls return the same object by reference. Entries keep the order written here,
// repeats included (".gradle/" appears twice in the ignore list), and case matters, so ".r" and
// ".R" are separate entries. Patterns that begin with "*", such as "*.swp", are written in single
// quotes, while plain names such as ".env" are written as they are.
const ProjectConfigLists& starter_profile() {
  // Ten entries a row, so a position is easy to find.
  // clang-format off
  static const ProjectConfigLists defaults{
      {
          ".html", ".htm", ".xhtml", ".shtml", ".hbs", ".handlebars", ".ejs", ".pug", ".jade", ".css",
          ".scss", ".sass", ".less", ".styl", ".pcss", ".js", ".jsx", ".mjs", ".cjs", ".ts",
          ".tsx", ".vue", ".svelte", ".htaccess", ".eslintrc", ".babelrc", ".prettierrc", ".browserslistrc", ".py", ".pyi",
          ".pyx", ".pxd", ".pxi", ".rpy", ".rb", ".erb", ".rake", ".gemspec", ".php", ".phtml",
          ".php5", ".phps", ".java", ".jsp", ".jspx", ".properties", ".cs", ".cshtml", ".razor", ".go",
          ".tmpl", ".rs", ".rlib", ".swift", ".kt", ".kts", ".sh", ".bash", ".zsh", ".fish",
          ".pl", ".pm", ".t", ".lua", ".r", ".R", ".Rmd", ".json", ".jsonc", ".json5",
          ".geojson", ".yml", ".yaml", ".toml", ".ini", ".cfg", ".conf", ".xml", ".svg", ".plist",
          ".xsd", ".dtd", ".md", ".markdown", ".mdown", ".txt", ".text", ".rst", ".adoc", ".asciidoc",
          ".tex", ".sty", ".cls", ".bib", ".csv", ".tsv", ".tab", ".sql", ".ddl", ".dml",
          ".graphql", ".gql", ".proto", ".gitignore", ".gitattributes", ".gitmodules", ".gitkeep", ".travis.yml", ".gitlab-ci.yml", ".github-ci.yml",
          ".circleci", "Dockerfile", "docker-compose.yml", ".dockerignore", ".editorconfig", "package.json", ".npmrc", ".nvmrc", ".npmignore", "Makefile",
          "makefile", "GNUmakefile", ".gradle", "build.gradle", "settings.gradle", "requirements.txt", "Pipfile", "pyproject.toml",
      },
      {
          ".git/", ".svn/", ".hg/", ".vscode/", ".idea/", "*.sublime-*", ".atom/", ".eclipse/", ".settings/", "nbproject/",
          ".vs/", "*.swp", "*~", ".DS_Store", "node_modules/", "bower_components/", "vendor/", "jspm_packages/", "package-lock.json", "yarn.lock",
          "Gemfile.lock", "composer.lock", "dist/", "build/", "out/", "target/", "bin/", "obj/", "lib/", "*.dll",
          "*.exe", "*.o", "*.so", "*.dylib", "*.class", "tmp/", "temp/", ".temp/", ".tmp/", ".cache/",
          ".sass-cache/", "*.log", "logs/", "npm-debug.log*", "yarn-debug.log*", "yarn-error.log*", "lerna-debug.log*", ".env", ".env.local", ".env.development.local",
          ".env.test.local", ".env.production.local", ".env.*", "config.local.js", "*.local.json", "*.pem", ".config/", "coverage/", ".nyc_output/", ".jest/",
          ".cypress/", "*.lcov", "docs/", "_site/", ".docusaurus/", ".next/", ".nuxt/", ".gradle/", ".android/", ".ios/",
          "Pods/", "xcuserdata/", "*.pbxuser", "*.xcworkspace", "__pycache__/", "*.py[cod]", "*$py.class", ".Python", "env/", "venv/",
          "ENV/", ".venv/", "*.egg-info/", ".installed.cfg", "*.egg", ".bundle/", ".rbenv/", ".ruby-version", ".gradle/", ".m2/",
          "*.jar", "*.sqlite", "*.db", "*.sql", "*.dat", "dump.rdb",
      },
  };
  // clang-format on
  return defaults;
}

}  // namespace drovik
