# Argument checks and the bridge to the native code, shared by the
# functions users call. Messages say what was given and what is expected.

# Runs a native call; its error becomes one of the calling function, with
# the engine's message as it is (class "tesselmark_error" to catch it).
native <- function(expr, call = sys.call(-1L)) {
  tryCatch(expr, error = function(e) {
    stop(structure(
      class = c("tesselmark_error", "error", "condition"),
      list(message = conditionMessage(e), call = call)
    ))
  })
}

# The thread count a call runs on: 0 for every CPU the session may use.
threads_of <- function(threads) {
  if (is.null(threads)) threads <- getOption("tesselmark.threads", 0L)
  if (is.null(threads)) return(0L)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 0 || threads != trunc(threads)) {
    stop("threads must be one whole number (0 or NULL for all CPUs), not ",
         deparse1(threads), call. = FALSE)
  }
  as.integer(min(threads, .Machine$integer.max))
}

# leaves = "same", "common" or a character vector of taxa, as the native
# reader takes it: list(rule, names).
leaf_rule <- function(leaves) {
  if (is.character(leaves) && length(leaves) == 1L &&
      leaves %in% c("same", "common")) {
    return(list(rule = leaves, names = character()))
  }
  if (!is.character(leaves) || anyNA(leaves) || length(leaves) == 0L) {
    stop("leaves must be \"same\", \"common\" or a character vector of ",
         "taxon names, not ", deparse1(leaves, nlines = 1L), call. = FALSE)
  }
  list(rule = "list", names = leaves)
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

check_flag <- function(x, name) {
  if (!is_flag(x)) {
    stop(name, " must be TRUE or FALSE, not ", deparse1(x, nlines = 1L),
         call. = FALSE)
  }
}

# "'A', 'B', 'C' and 2 more"
some_names <- function(names) {
  shown <- paste0("'", utils::head(names, 3L), "'", collapse = ", ")
  if (length(names) > 3L) paste(shown, "and", length(names) - 3L, "more")
  else shown
}

# Names made distinct: later repeats of a name get "~2", "~3", ...
unique_names <- function(names) {
  if (!anyDuplicated(names)) return(names)
  taken <- names
  for (k in which(duplicated(names))) {
    name <- names[k]
    i <- 2L
    while (paste0(name, "~", i) %in% taken) i <- i + 1L
    names[k] <- paste0(name, "~", i)
    taken <- c(taken, names[k])
  }
  names
}
