# Makes data/zelmo_example.rda: a small matrix with planted blocks and
# replicate rows. Run from the package root: Rscript data-raw/make_example.R
set.seed(20261222)

n_units <- 15
n_cols <- 8
unit_block <- rep(1:3, each = 5)
col_block <- rep(1:2, each = 4)
# block effects, row block x column block
effect <- matrix(c(2.5, -2.0, 0.0,
                   -1.5, 1.0, 3.0), nrow = 3)
cell_sd <- 0.3
noise_sd <- 0.4
replicates <- sample(1:3, n_units, replace = TRUE)

# shuffle units and columns so that the blocks are not contiguous
unit_perm <- sample(n_units)
col_perm <- sample(n_cols)
unit_block <- unit_block[unit_perm]
col_block <- col_block[col_perm]
replicates <- replicates[unit_perm]

cell_mean <- effect[unit_block, col_block] +
  matrix(rnorm(n_units * n_cols, sd = cell_sd), n_units, n_cols)
unit_of_row <- rep(seq_len(n_units), replicates)
x <- cell_mean[unit_of_row, ] +
  matrix(rnorm(length(unit_of_row) * n_cols, sd = noise_sd), length(unit_of_row), n_cols)
unit_names <- sprintf("u%02d", seq_len(n_units))
rownames(x) <- unlist(lapply(seq_len(n_units), function(u) {
  paste0(unit_names[u], "_", seq_len(replicates[u]))
}))
colnames(x) <- sprintf("c%d", seq_len(n_cols))
x <- round(x, 3)
names(unit_block) <- unit_names
names(col_block) <- colnames(x)

names(replicates) <- unit_names
zelmo_example <- list(x = x, replicates = replicates, units = unit_names[unit_of_row],
                      unit_block = unit_block, col_block = col_block)
save(zelmo_example, file = "data/zelmo_example.rda", compress = "xz", version = 2)
